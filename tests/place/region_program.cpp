// The same program compiled as C++: the header must serve both.
#include "region_program.c"
