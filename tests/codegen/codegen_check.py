#!/usr/bin/env python3
"""Checks the machine code of the roofline programs.

Each program links the same driver with one build of the kernel module. What
a build profile promises (vector width, fused multiply-add, the memory traffic
of the unoptimised build, a driver without AVX encoding) is a property of the
generated code, not of the options that asked for it, so this reads each
program's disassembly and counts instructions in the kernels' loops. The
promises of each build come from its row in the build list that CMake writes
(roofline_builds.json): its vector width, whether it fuses, its loop pragmas.

A loop is the code between the target of a backward branch and the branch,
where the branch can be reached from its target inside that code.
Per-element counts are taken against the number of array elements one pass of
the loop processes, which is read from the induction variable (the byte step
of the registers or stack slot that address the arrays), so a change of
unrolling or vector width that keeps the per-element work keeps those checks
passing. The loop layout that a build's pragmas ask for (vectors per pass of
each kernel's main loop) is checked on its own.

    codegen_check.py --objdump objdump --builds roofline_builds.json \\
                     --driver-objects a.o b.o ... \\
                     --program avx=roofline_avx --program noopt=... ...
    codegen_check.py ... --negative-control
    codegen_check.py --self-test

Every check prints one PASS/FAIL line; the last line counts them; the exit
status is 1 if any check failed, 2 on a usage or tool error.
"""

import argparse
import collections
import fractions
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # the check leaves nothing behind in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
import kernel_expectations  # noqa: E402
import kernel_table  # noqa: E402

# The kernels and what each must compile to, from the build's kernel table
# (roofline_kernels.json) and the tests' expected values per kernel
# (kernel_expectations.py); set by use_kernel_table before any check.
KERNELS = IN_PLACE = SINK = ()
# The parts of its array one pass of a kernel's loop walks side by side, each
# addressed through the same induction variable: one pass processes that
# many times the elements the variable steps over.
STREAMS = {}
# (multiplications, additions) per element as written; see kernel_expectations.
WORK = {}
# (loads, stores, where the stores go) per element in the unoptimised build.
NOOPT_TRAFFIC = {}
# Fused multiply-adds per element in a build that fuses.
FUSED_ROUNDS = {}
# {kernel: {build: elements one pass of its main loop processes, or None}}.
ELEMENTS_PER_PASS = {}
# {kernel: {build: groups of loads, then stores, in one pass, or None}}.
GROUPS_PER_PASS = {}


def use_kernel_table(near):
    """Reads the kernel table beside `near` (a program or the build list)
    and the expected values of each of its kernels."""
    global KERNELS, IN_PLACE, SINK
    kernels = kernel_table.load(near)
    expected = kernel_expectations.expectations(kernels)
    KERNELS = tuple(k['name'] for k in kernels)
    IN_PLACE = tuple(k['name'] for k in kernels if k['bytes_written'] > 0)
    SINK = tuple(k['name'] for k in kernels if k['bytes_written'] == 0)
    STREAMS.update({k['name']: k['streams'] for k in kernels})
    WORK.update({name: e.work for name, e in expected.items()})
    NOOPT_TRAFFIC.update({name: e.noopt_traffic for name, e in expected.items()})
    FUSED_ROUNDS.update({name: e.fused_rounds for name, e in expected.items() if e.fused_rounds})
    ELEMENTS_PER_PASS.update({k['name']: k['elements_per_pass'] for k in kernels})
    GROUPS_PER_PASS.update({k['name']: k['groups_per_pass'] for k in kernels})


def read_builds(path):
    """The build list: {name: row}, in the table's order."""
    try:
        with open(path, encoding='utf-8') as f:
            rows = json.load(f)['builds']
        return {row['name']: row for row in rows}
    except (OSError, ValueError, KeyError, TypeError) as e:
        tool_error('cannot read the build list %s: %s' % (path, e))

# The OpenMP outlined body of the warm-up routine: GCC names it after the
# enclosing function, mangled or not, with a ._omp_fn.<n> suffix.
WARMUP_BODY = re.compile(r'testkern.*\._omp_fn\.\d+$')


# ---------------------------------------------------------------------------
# Instructions

_GPR_FAMILIES = [('rax', 'eax', 'ax', 'al', 'ah'), ('rbx', 'ebx', 'bx', 'bl', 'bh'),
                 ('rcx', 'ecx', 'cx', 'cl', 'ch'), ('rdx', 'edx', 'dx', 'dl', 'dh'),
                 ('rsi', 'esi', 'si', 'sil'), ('rdi', 'edi', 'di', 'dil'),
                 ('rbp', 'ebp', 'bp', 'bpl'), ('rsp', 'esp', 'sp', 'spl')]
_GPR_FAMILIES += [('r%d' % n, 'r%dd' % n, 'r%dw' % n, 'r%db' % n) for n in range(8, 16)]
CANONICAL_REG = {alias: family[0] for family in _GPR_FAMILIES for alias in family}

# Instruction prefixes objdump writes in front of the mnemonic.
PREFIXES = {'lock', 'rep', 'repz', 'repnz', 'repe', 'repne', 'notrack', 'bnd',
            'data16', 'data32', 'addr32', 'cs', 'ds', 'es', 'ss', 'fs', 'gs',
            'xacquire', 'xrelease'}

MEM_OPERAND = re.compile(
    r'^\*?(?:%(?P<seg>[cdefgs]s):)?(?P<disp>-?(?:0x[0-9a-f]+|\d+))?'
    r'(?:\((?P<base>%\w+)?(?:,(?P<index>%\w+)(?:,(?P<scale>\d))?)?\))?$')
DIRECT_TARGET = re.compile(r'^([0-9a-f]+) <(.+)>$')

# Floating-point arithmetic. The fused forms are matched first: vfmadd231sd
# is one multiplication and one addition with a single rounding.
FMA = re.compile(r'^vf(n?m(add|sub)|maddsub|msubadd)(132|213|231)?(?P<type>[ps][sd])$')
FMADD = re.compile(r'^vfmadd(132|213|231)?(?P<type>[ps][sd])$')
ARITH = re.compile(r'^v?(?P<op>add|sub|mul|div|sqrt|min|max|hadd|hsub|addsub|dp|round)'
                   r'(?P<type>[ps][sd])$')


class Mem:
    """One memory operand, in AT&T form disp(base,index,scale)."""

    def __init__(self, text, match):
        self.text = text.lstrip('*')
        self.seg = match.group('seg')
        self.base = match.group('base') and match.group('base')[1:]
        self.index = match.group('index') and match.group('index')[1:]
        self.scale = int(match.group('scale') or 1)


class Insn:
    """One disassembled instruction: its address, encoding and operands."""

    def __init__(self, addr, code, text):
        self.addr = addr
        self.code = code
        self.text, _, self.comment = (part.strip() for part in text.partition('#'))
        words = self.text.split()
        while len(words) > 1 and (words[0] in PREFIXES or words[0].startswith('rex')):
            words.pop(0)
        self.mnemonic = words[0] if words else ''
        self.operands = split_operands(' '.join(words[1:]))
        self.target = self.target_sym = None
        if (self.mnemonic.startswith('j') or self.mnemonic.startswith('call')
                or self.mnemonic.startswith('loop')) and len(self.operands) == 1:
            direct = DIRECT_TARGET.match(self.operands[0])
            if direct:
                self.target = int(direct.group(1), 16)
                self.target_sym = direct.group(2)
        self.mems = []
        if self.target is None and not self.mnemonic.startswith('nop'):
            for operand in self.operands:
                if operand.startswith('$') or (operand.startswith('%') and ':' not in operand):
                    continue
                match = MEM_OPERAND.match(operand)
                if match and (match.group('disp') or '(' in operand):
                    self.mems.append(Mem(operand, match))

    def registers(self):
        return re.findall(r'%(\w+)', self.text)

    def vector_width(self):
        """The widest vector register the instruction names, in bytes."""
        regs = self.registers()
        for prefix, width in (('zmm', 64), ('ymm', 32), ('xmm', 16)):
            if any(r.startswith(prefix) for r in regs):
                return width
        return 0

    def is_vex(self):
        """VEX, EVEX or XOP encoding, read from the bytes: in 64-bit mode
        0xc4 and 0xc5 after the legacy prefixes always start a VEX prefix and
        0x62 an EVEX prefix (no REX may come between)."""
        code = list(self.code)
        while code and code[0] in (0x66, 0x67, 0xf0, 0xf2, 0xf3, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65):
            code.pop(0)
        if len(code) < 2:
            return False
        if code[0] in (0xc4, 0xc5, 0x62):
            return True
        return code[0] == 0x8f and (code[1] & 0x1f) >= 8

    def fp_arith(self):
        """(operation, binary64 lanes) for floating-point arithmetic, else None.
        The operation is 'fma' for a fused multiply-add, 'fused-other' for the
        negated or subtracting fused forms."""
        fused = FMA.match(self.mnemonic)
        match = fused or ARITH.match(self.mnemonic)
        if not match:
            return None
        kind = match.group('type')
        if kind[0] == 's':
            lanes = 1
        else:
            lanes = max(self.vector_width(), 16) // (8 if kind[1] == 'd' else 4)
        if fused:
            return ('fma' if FMADD.match(self.mnemonic) else 'fused-other'), lanes
        return match.group('op'), lanes

    def is_packed_arith(self):
        match = FMA.match(self.mnemonic) or ARITH.match(self.mnemonic)
        return match is not None and match.group('type')[0] == 'p'

    def is_fma(self):
        return FMA.match(self.mnemonic) is not None

    def is_padding(self):
        return self.mnemonic.startswith('nop') or self.mnemonic == 'int3' or \
            (self.mnemonic == 'xchg' and self.operands == ['%ax', '%ax'])

    def accesses(self):
        """The memory this instruction reads and writes: [('load'|'store', Mem)].
        In AT&T order the destination is the last operand."""
        m = self.mnemonic
        if not self.mems or m.startswith(('lea', 'prefetch')):
            return []
        if m.startswith('pop'):
            return [('store', mem) for mem in self.mems]
        read_only = m.startswith(('cmp', 'test', 'push', 'j', 'call')) or \
            re.match(r'^v?u?comis[sd]$', m)
        write_only = re.match(r'^v?(mov|cvt|pextr|extract)', m) or 'extract' in m or \
            m.startswith(('set', 'stos'))
        dest = self.operands[-1].lstrip('*') if len(self.operands) > 1 else None
        result = []
        for mem in self.mems:
            if read_only or mem.text != dest:
                result.append(('load', mem))
            elif write_only:
                result.append(('store', mem))
            else:
                # Read-modify-write, such as add $1 to a stack slot.
                result += [('load', mem), ('store', mem)]
        return result

    def written(self):
        """Registers (canonical 64-bit names) and memory operand texts this
        instruction writes."""
        m = self.mnemonic
        out = set()
        if m.startswith('call'):
            out |= {'rax', 'rcx', 'rdx', 'rsi', 'rdi', 'r8', 'r9', 'r10', 'r11'}
        if m in ('div', 'idiv', 'mul', 'cqto', 'cltd', 'cpuid', 'rdtsc') or \
                (m.startswith('imul') and len(self.operands) == 1):
            out |= {'rax', 'rdx'}
        if m in ('cltq', 'cwtl'):
            out.add('rax')
        if not self.operands or m.startswith(('cmp', 'test', 'j', 'push', 'bt')) or \
                re.match(r'^v?u?comis[sd]$', m) or m.startswith('nop'):
            return out
        targets = self.operands if m.startswith(('xchg', 'xadd')) else self.operands[-1:]
        for operand in targets:
            if operand.startswith('%'):
                name = operand[1:]
                out.add(CANONICAL_REG.get(name, name))
            elif not operand.startswith('$'):
                out.add(operand)
        return out

    def normalised(self):
        """The instruction without what the link layout decides: absolute
        branch and call addresses (the symbol and offset stay) and
        RIP-relative displacements."""
        if self.target is not None:
            return '%s <%s>' % (self.mnemonic, self.target_sym)
        return re.sub(r'-?0x[0-9a-f]+\(%rip\)', '(%rip)', self.text)


def split_operands(text):
    operands, depth, current = [], 0, ''
    for ch in text:
        if ch == ',' and depth == 0:
            operands.append(current.strip())
            current = ''
            continue
        depth += ch == '('
        depth -= ch == ')'
        current += ch
    if current.strip():
        operands.append(current.strip())
    return operands


# ---------------------------------------------------------------------------
# Functions and loops

class Loop:
    """The instructions from a backward branch's target to the branch."""

    def __init__(self, func, head, tail):
        self.func = func
        self.head = head
        self.tail = tail
        self.insns = [i for i in func.insns if head <= i.addr <= tail]

    def where(self):
        return 'loop +0x%x' % (self.head - self.func.start)

    def count(self, pred):
        return sum(1 for insn in self.insns if pred(insn))

    def accesses(self, op, kind):
        return sum(1 for insn in self.insns for o, mem in insn.accesses()
                   if o == op and self.func.mem_kind(mem) == kind)

    def fp_stack_stores(self):
        """Stores of a binary64 value from a vector register into the stack
        frame: the sink. The unoptimised build's loop counter also lives in
        the frame, but is an integer slot and does not count."""
        return sum(1 for insn in self.insns for o, mem in insn.accesses()
                   if o == 'store' and self.func.mem_kind(mem) == 'stack'
                   and re.match(r'^%[xyz]mm\d+$', insn.operands[0]))

    def lanes(self, ops):
        total = 0
        for insn in self.insns:
            arith = insn.fp_arith()
            if arith and arith[0] in ops:
                total += arith[1]
        return total

    def elements(self):
        """Array elements one pass processes: (count, None) or (None, reason).

        An induction variable is a register or stack slot that the loop only
        changes by constants. Its byte step is the constant times the scale
        under which it addresses memory (1 as a base, the scale as an index);
        an unoptimised build keeps it on the stack and addresses through a
        register loaded from the slot. All induction variables that address
        memory must agree; their byte step over 8 is the element count."""
        steps = collections.defaultdict(int)
        other_writes = set()
        for insn in self.insns:
            step = constant_step(insn)
            if step:
                steps[step[0]] += step[1]
            else:
                other_writes |= insn.written()
        strides = {}
        for loc, step in steps.items():
            if loc in other_writes or step == 0:
                continue
            units = self._address_units(loc)
            if not units:
                continue
            if len(units) > 1:
                return None, '%s addresses memory under scales %s' % (loc, sorted(units))
            strides[loc] = abs(step) * units.pop()
        if not strides:
            return None, 'no induction variable addresses memory'
        if len(set(strides.values())) > 1:
            return None, 'induction variables step differently: %s' % strides
        stride = strides.popitem()[1]
        if stride % 8:
            return None, 'byte step %d is not whole binary64 elements' % stride
        return stride // 8, None

    def _address_units(self, loc):
        """The byte steps per unit step of loc of the memory accesses that
        depend on it. Values derived from loc are followed through the body
        as linear coefficients: a copy keeps loc's coefficient, lea and
        add/sub combine them, shl scales them, any other write ends them."""
        coeff = {loc: 1}

        def of(operand):
            if operand.startswith('%'):
                return coeff.get(CANONICAL_REG.get(operand[1:], operand[1:]), 0)
            return coeff.get(operand, 0)

        def reg(name):
            return name and CANONICAL_REG.get(name, name)

        units = set()
        for insn in self.insns:
            m, ops = insn.mnemonic, insn.operands
            if not m.startswith('lea'):
                for mem in insn.mems:
                    unit = coeff.get(reg(mem.base), 0) + coeff.get(reg(mem.index), 0) * mem.scale
                    if unit:
                        units.add(unit)
            if constant_step(insn):
                continue
            dest = ops[-1] if ops and ops[-1].startswith('%') else None
            dest = dest and reg(dest[1:])
            value = None
            if m.startswith('lea') and insn.mems and dest:
                mem = insn.mems[0]
                value = coeff.get(reg(mem.base), 0) + coeff.get(reg(mem.index), 0) * mem.scale
            elif m.startswith('mov') and len(ops) == 2 and dest:
                value = of(ops[0])
            elif re.match(r'^(add|sub)[bwlq]?$', m) and len(ops) == 2 and dest:
                value = of(ops[1]) + (of(ops[0]) if m.startswith('add') else -of(ops[0]))
            elif re.match(r'^shl[bwlq]?$', m) and len(ops) == 2 and ops[0].startswith('$') and dest:
                value = of(ops[1]) << int(ops[0][1:], 0)
            for written in insn.written():
                if written != loc:
                    coeff.pop(written, None)
            if value and dest != loc:
                coeff[dest] = value
        return units


INT_STEP = re.compile(r'^(add|sub|inc|dec|lea)[bwlq]?$')


def constant_step(insn):
    """(location, step) for add/sub/inc/dec by a constant, or lea d(%r),%r."""
    match = INT_STEP.match(insn.mnemonic)
    if not match:
        return None
    m, ops = match.group(1), insn.operands

    def loc(operand):
        return CANONICAL_REG.get(operand[1:], operand[1:]) if operand.startswith('%') else operand

    if m in ('add', 'sub') and len(ops) == 2 and ops[0].startswith('$'):
        value = int(ops[0][1:], 0)
        if value >= 1 << 63:
            value -= 1 << 64
        return loc(ops[1]), value if m == 'add' else -value
    if m in ('inc', 'dec') and len(ops) == 1:
        return loc(ops[0]), 1 if m == 'inc' else -1
    if m == 'lea' and len(ops) == 2 and insn.mems:
        mem = insn.mems[0]
        if mem.base and not mem.index and loc(ops[1]) == CANONICAL_REG.get(mem.base):
            disp = re.match(r'^(-?(?:0x[0-9a-f]+|\d+))?', mem.text).group(1) or '0'
            return loc(ops[1]), int(disp, 0)
    return None


class Function:
    def __init__(self, name, start, insns):
        self.name = name
        self.start = start
        self.insns = insns
        # With a frame pointer, rbp addresses the frame; otherwise it may be
        # one more pointer register.
        self.frame_pointer = any(i.mnemonic == 'mov' and i.operands == ['%rsp', '%rbp']
                                 for i in insns[:4])
        self.loops = self._find_loops()

    def mem_kind(self, mem):
        """stack (the frame: locals, spills, the sink), const (RIP-relative
        data), tls, or array (through any other pointer register)."""
        if mem.seg in ('fs', 'gs'):
            return 'tls'
        if mem.base == 'rip':
            return 'const'
        if mem.base == 'rsp' or (mem.base == 'rbp' and self.frame_pointer):
            return 'stack'
        if mem.base is None and mem.index is None:
            return 'const'
        return 'array'

    def _find_loops(self):
        """A backward branch closes a loop when the branch can be reached from
        its target without leaving the code between them; a jump back into
        shared tail code (such as an epilogue entered from two places) is
        not a loop."""
        index = {insn.addr: k for k, insn in enumerate(self.insns)}
        heads = {}
        for k, insn in enumerate(self.insns):
            if insn.mnemonic.startswith('j') and insn.target is not None \
                    and self.start <= insn.target <= insn.addr and insn.target in index \
                    and self._reaches(index, index[insn.target], k):
                heads[insn.target] = max(heads.get(insn.target, 0), insn.addr)
        ranges = sorted(heads.items())
        # Innermost loops only: the per-element counts are those of one body.
        inner = [(h, t) for h, t in ranges
                 if not any((h2, t2) != (h, t) and h <= h2 and t2 <= t for h2, t2 in ranges)]
        return [Loop(self, h, t) for h, t in inner]

    def _reaches(self, index, first, last):
        seen, todo = set(), [first]
        while todo:
            k = todo.pop()
            if k in seen or not first <= k <= last:
                continue
            if k == last:
                return True
            seen.add(k)
            insn = self.insns[k]
            m = insn.mnemonic
            if m.startswith(('ret', 'hlt', 'ud2')):
                continue
            if m.startswith('j') and insn.target in index:
                todo.append(index[insn.target])
            if not m.startswith('jmp'):
                todo.append(k + 1)
        return False

    def code(self):
        """The normalised instruction sequence without trailing padding,
        which depends on the alignment of whatever the linker puts next."""
        insns = list(self.insns)
        while insns and insns[-1].is_padding():
            insns.pop()
        return [i.normalised() for i in insns]


INSN_LINE = re.compile(r'^\s*([0-9a-f]+):\t([0-9a-f ]*)\t(.*)$')
FUNC_LINE = re.compile(r'^([0-9a-f]+) <(.+)>:$')


def parse_disassembly(text):
    functions = {}
    name = start = None
    insns = []

    def close():
        if name is not None:
            functions[name] = Function(name, start, insns)

    for line in text.splitlines():
        header = FUNC_LINE.match(line)
        if header:
            close()
            name, start, insns = header.group(2), int(header.group(1), 16), []
            continue
        row = INSN_LINE.match(line)
        if row and name is not None:
            code = bytes(int(b, 16) for b in row.group(2).split())
            insns.append(Insn(int(row.group(1), 16), code, row.group(3)))
    close()
    return functions


def tool_error(message):
    print('codegen_check: ' + message, file=sys.stderr)
    sys.exit(2)


def run_objdump(objdump, args):
    try:
        return subprocess.run([objdump] + args, check=True, capture_output=True,
                              text=True).stdout
    except (OSError, subprocess.CalledProcessError) as err:
        tool_error('%s %s: %s' % (objdump, ' '.join(args), getattr(err, 'stderr', '') or err))


def disassemble(objdump, path):
    # 16 bytes per line keeps every instruction on one line with its encoding.
    functions = parse_disassembly(run_objdump(objdump, ['-d', '-M', 'att', '--insn-width=16', path]))
    if not functions:
        tool_error('no functions in the disassembly of %s' % path)
    return functions


SYMBOL_LINE = re.compile(r'^[0-9a-f]+ .{6}F (?P<section>\S+)\s+[0-9a-f]+\s+'
                         r'(?:\.hidden |\.protected |\.internal )?(?P<name>\S+)$')


def defined_functions(objdump, path):
    """Names of the functions an object file defines in its code sections."""
    names = []
    for line in run_objdump(objdump, ['-t', path]).splitlines():
        symbol = SYMBOL_LINE.match(line)
        if symbol and symbol.group('section').startswith('.text'):
            names.append(symbol.group('name'))
    if not names:
        tool_error('%s defines no functions' % path)
    return names


# ---------------------------------------------------------------------------
# Checks. Each returns a Result; nothing is printed here.

Result = collections.namedtuple('Result', 'ok profile function claim detail')


def _at(func, insn):
    return '+0x%x %s' % (insn.addr - func.start, insn.text)


def _lookup(profile, functions, name, claim):
    func = functions.get(name)
    if func is None:
        return None, Result(False, profile, name, claim, 'function not found in the program')
    return func, None


def nowhere(profile, functions, name, claim, pred):
    """No instruction of the function satisfies pred."""
    func, missing = _lookup(profile, functions, name, claim)
    if missing:
        return missing
    hits = [i for i in func.insns if pred(i)]
    if not hits:
        return Result(True, profile, name, claim, 'none in %d instructions' % len(func.insns))
    shown = '; '.join(_at(func, i) for i in hits[:3])
    return Result(False, profile, name, claim, '%d found, e.g. %s' % (len(hits), shown))


def loop_with(profile, functions, name, claim, pred):
    """Some loop of the function holds an instruction satisfying pred."""
    func, missing = _lookup(profile, functions, name, claim)
    if missing:
        return missing
    counts = [(loop, loop.count(pred)) for loop in func.loops]
    found = [(loop, n) for loop, n in counts if n]
    if found:
        return Result(True, profile, name, claim,
                      ', '.join('%d in %s' % (n, loop.where()) for loop, n in found))
    return Result(False, profile, name, claim,
                  'none in any of %d loop(s)%s' % (len(func.loops), ''.join(
                      ' [%s: %s]' % (loop.where(), ', '.join(sorted({i.mnemonic for i in loop.insns})))
                      for loop in func.loops[:3])))


def per_element(profile, functions, name, claim, measures):
    """In every loop of the function, each measure counts expected x the
    elements the loop processes. measures: [(label, counter(loop), expected)]."""
    func, missing = _lookup(profile, functions, name, claim)
    if missing:
        return missing
    if not func.loops:
        return Result(False, profile, name, claim, 'the function has no loop')
    ok, parts = True, []
    for loop in func.loops:
        elements, why = loop.elements()
        if elements is None:
            ok = False
            parts.append('%s: %s' % (loop.where(), why))
            continue
        elements *= STREAMS[name]
        counted = []
        for label, counter, expected in measures:
            n = counter(loop)
            good = n == expected * elements
            ok &= good
            ratio = fractions.Fraction(n, elements)
            counted.append('%s %s%s' % (ratio, label, '' if good else ' (want %s)' % expected))
        parts.append('%s, %d element(s)/pass: %s' % (loop.where(), elements, ', '.join(counted)))
    return Result(ok, profile, name, claim, '; '.join(parts))


def widest_loop(func):
    """The function's loops with their element counts per pass, and the
    loop of the most elements per pass with that count ((None, None) when
    no loop's count is known): the main loop, beside its narrower
    remainder loops."""
    counts = [(loop, loop.elements()[0]) for loop in func.loops]
    elements, loop = max(((n, loop) for loop, n in counts if n), default=(None, None), key=lambda c: c[0])
    return counts, elements, loop


def widest_pass(profile, functions, name, claim, vectors, width):
    """The function's widest loop is its main loop of `vectors` vectors of
    `width` lanes per pass: it processes width x vectors elements per pass,
    and all its packed arithmetic is `width` lanes wide. The remainder loops
    beside it are narrower. A scalar build's main loop has no packed
    arithmetic at all. For the sweep the elements are those of one of its
    three streams."""
    func, missing = _lookup(profile, functions, name, claim)
    if missing:
        return missing
    counts, elements, loop = widest_loop(func)
    lanes = sorted({i.fp_arith()[1] for i in loop.insns if i.is_packed_arith()}) if loop else []
    ok = elements == width * vectors and lanes == ([width] if width > 1 else [])
    return Result(ok, profile, name, claim,
                  '%s element(s) per pass, packed arithmetic of %s lane(s)%s [%s]' % (
                      elements, '/'.join(map(str, lanes)) or 'no',
                      '' if ok else ' (want %d elements, %d lanes)' % (width * vectors, width),
                      ', '.join('%s: %s' % (l.where(), n) for l, n in counts)))


def access_groups(profile, functions, name, claim, groups):
    """The function's widest loop falls into `groups` groups of array loads,
    each followed by its array stores: one for a pass whose loads all come
    before its stores. Where a core stores less often than it loads, the
    order decides how far the loads run ahead of the stores."""
    func, missing = _lookup(profile, functions, name, claim)
    if missing:
        return missing
    loop = widest_loop(func)[2]
    if loop is None:
        return Result(False, profile, name, claim, 'no loop with a known element count')
    order = [op for insn in loop.insns for op, mem in insn.accesses() if func.mem_kind(mem) == 'array']
    found = sum(1 for before, after in zip(order, order[1:]) if before == 'load' and after == 'store')
    shape = ''.join('L' if op == 'load' else 'S' for op in order)
    return Result(found == groups, profile, name, claim, '%s: %d group(s) of loads then stores%s [%s]' % (
        loop.where(), found, '' if found == groups else ' (want %d)' % groups, shape))


def same_code(programs, name, claim):
    """The function is the same normalised code in every program."""
    codes = {}
    for profile, functions in programs.items():
        func = functions.get(name)
        if func is None:
            return Result(False, 'all', name, claim, 'not found in the %s program' % profile)
        codes[profile] = func.code()
    reference, first = next(iter(codes.items()))
    for profile, code in codes.items():
        if code != first:
            at = next((k for k, (x, y) in enumerate(zip(first, code)) if x != y),
                      min(len(first), len(code)))
            theirs = code[at] if at < len(code) else '(end)'
            ours = first[at] if at < len(first) else '(end)'
            return Result(False, 'all', name, claim,
                          '%s differs from %s at instruction %d: %r against %r'
                          % (profile, reference, at, theirs, ours))
    return Result(True, 'all', name, claim, '%d instructions, identical in %s'
                  % (len(first), ', '.join(codes)))


# Instruction predicates.
def packed(ops, lanes):
    """Packed binary64 arithmetic of one of the operations `ops` ('mul',
    'fma', ...) on vectors of `lanes` values."""
    def pred(i):
        arith = i.fp_arith()
        return i.is_packed_arith() and arith[0] in ops and arith[1] == lanes
    return pred


def wider_than(lanes):
    """Names a vector register of more than `lanes` binary64 values."""
    return lambda i: i.vector_width() > 8 * lanes


def ymm_vmulpd(i):
    return i.mnemonic == 'vmulpd' and i.vector_width() == 32


def sse2_mulpd(i):
    return i.mnemonic == 'mulpd' and i.vector_width() == 16


def sse2_packed_warmup(i):
    return i.mnemonic in ('mulpd', 'addpd') and i.vector_width() == 16


def not_scalar(i):
    return i.is_packed_arith() or i.vector_width() > 16


def fp_stack_stores(loop):
    return loop.fp_stack_stores()


def array_stores(loop):
    return loop.accesses('store', 'array')


def array_loads(loop):
    return loop.accesses('load', 'array')


def fused_lanes(loop):
    return loop.lanes({'fma', 'fused-other'})


def fmadd_lanes(loop):
    return loop.lanes({'fma'})


def all_fmas(loop):
    return loop.count(Insn.is_fma)


def work_measures(kernel):
    muls, adds = WORK[kernel]
    return [('multiplications', lambda loop: loop.lanes({'mul', 'fma'}), muls),
            ('additions', lambda loop: loop.lanes({'add', 'fma'}), adds),
            ('other arithmetic', lambda loop: loop.lanes(
                {'sub', 'div', 'sqrt', 'min', 'max', 'hadd', 'hsub', 'addsub', 'dp', 'round',
                 'fused-other'}), 0)]


def sink_measures():
    return [('sink stores', fp_stack_stores, 1), ('array stores', array_stores, 0)]


REGISTER_NAME = {1: 'scalar', 2: 'xmm', 4: 'ymm', 8: 'zmm'}


def width_claims(profile, functions, build):
    """What a build's vector width promises: packed arithmetic of exactly
    that width in the in-place kernels (none in a scalar build), vfmadd
    rather than vmulpd where the kernel fuses, and no wider register
    anywhere in the kernels."""
    lanes = build['vector_width']
    results = []
    if lanes == 1:
        for kernel in KERNELS:
            results.append(nowhere(profile, functions, kernel, 'no packed arithmetic, no ymm',
                                   not_scalar))
        return results
    name = '%d-bit (%s)' % (64 * lanes, REGISTER_NAME.get(lanes, '?'))
    for kernel in IN_PLACE:
        fuses = build['fma_contraction'] and kernel in FUSED_ROUNDS
        results.append(loop_with(profile, functions, kernel, 'a loop with %s packed %s' % (
            name, 'vfmadd' if fuses else 'vmulpd'), packed({'fma'} if fuses else {'mul'}, lanes)))
    if lanes < 8:  # nothing is wider than zmm
        for kernel in KERNELS:
            results.append(nowhere(profile, functions, kernel, 'no register wider than %s' % name,
                                   wider_than(lanes)))
    return results


def fusing_claims(profile, functions, fused):
    """A fusing build has one fused multiply-add per multiply-then-add as
    written, and none elsewhere; a build that does not fuse has none at all."""
    results = []
    for kernel in KERNELS:
        rounds = FUSED_ROUNDS.get(kernel) if fused else None
        if rounds:
            results.append(per_element(
                profile, functions, kernel,
                '%d fused multiply-add(s) per element' % rounds,
                [('fused operations', fused_lanes, rounds),
                 ('fused multiply-adds', fmadd_lanes, rounds)]))
        else:
            results.append(nowhere(profile, functions, kernel, 'no fused multiply-add', Insn.is_fma))
    return results


def layout_claims(profile, functions, build):
    """The vectors per pass that the build's loop pragmas ask for, as the
    kernel table counts the elements per pass of each kernel's main loop."""
    results = []
    width = build['vector_width']
    for kernel in KERNELS:
        elements = ELEMENTS_PER_PASS[kernel].get(profile)
        if elements:
            vectors = elements // (STREAMS[kernel] * width)
            results.append(widest_pass(profile, functions, kernel,
                                       'main loop of %d %d-lane vectors%s per pass'
                                       % (vectors, width, ' per stream' if STREAMS[kernel] > 1 else ''),
                                       vectors, width))
        groups = GROUPS_PER_PASS[kernel].get(profile)
        if groups:
            results.append(access_groups(profile, functions, kernel,
                                         'main loop of %d group(s) of loads, then stores, per pass' % groups,
                                         groups))
    return results


def profile_claims(profile, functions, build):
    """What the kernel build of one profile must contain: the arithmetic as
    written, scalar sink kernels, and what its row promises (width, fusing,
    loop layout), plus what the sse2 and noopt builds are for."""
    results = []
    add = results.append
    for kernel in KERNELS:
        add(per_element(profile, functions, kernel, 'per-element arithmetic as written',
                        work_measures(kernel)))
    for kernel in SINK:
        add(nowhere(profile, functions, kernel, 'stays scalar (no packed arithmetic, no ymm)',
                    not_scalar))
        add(per_element(profile, functions, kernel, 'one store into the sink per element',
                        sink_measures()))
    results += width_claims(profile, functions, build)
    results += fusing_claims(profile, functions, build['fma_contraction'])
    results += layout_claims(profile, functions, build)
    if profile == 'sse2':
        for kernel in KERNELS:
            add(nowhere(profile, functions, kernel, 'no VEX-encoded instruction', Insn.is_vex))
    elif profile == 'noopt':
        for kernel, (loads, stores, where) in NOOPT_TRAFFIC.items():
            measures = [('array loads', array_loads, loads)]
            if where == 'array':
                measures.append(('array stores', array_stores, stores))
            else:
                measures += [('sink stores', fp_stack_stores, stores), ('array stores', array_stores, 0)]
            add(per_element(profile, functions, kernel,
                            'written-form traffic: %d loads, %d store(s) to %s per element'
                            % (loads, stores, 'a[i]' if where == 'array' else 'the sink'),
                            measures))
    return results


def combined(results, profile, label, claim, size):
    """One line for a group of functions: passes when every one passes."""
    failed = [r for r in results if not r.ok]
    if failed:
        return Result(False, profile, label, claim,
                      '; '.join('%s: %s' % (r.function, r.detail) for r in failed))
    return Result(True, profile, label, claim,
                  'all %d functions (%d instructions) pass' % (len(results), size))


def driver_claims(programs, driver_names):
    """The driver: the same code in every program, no VEX encoding, a warm-up
    that runs as 128-bit SSE2 vector code in its OpenMP outlined body.

    main, testkern and the outlined body get a line each; the driver's other
    functions share one line per claim."""
    results = []
    first = next(iter(programs.values()))

    def size(functions, names):
        return sum(len(functions[n].insns) for n in names if n in functions)

    bodies = [n for n in driver_names if WARMUP_BODY.search(n)]
    named = [n for n in driver_names if n == 'main' or 'testkern' in n]
    rest = [n for n in driver_names if n not in named]
    others = '(%d other driver functions)' % len(rest)
    if 'main' not in driver_names:
        results.append(Result(False, 'all', 'main', 'defined by the driver objects', 'not found'))
    if not bodies:
        results.append(Result(False, 'all', 'testkern', 'has an OpenMP outlined body',
                              'no function matching %s in the driver objects' % WARMUP_BODY.pattern))
    claim = 'same code in every program'
    results += [same_code(programs, name, claim) for name in named]
    if rest:
        results.append(combined([same_code(programs, name, claim) for name in rest],
                                'all', others, claim, size(first, rest)))
    claim = 'no VEX-encoded instruction'
    for profile, functions in programs.items():
        results += [nowhere(profile, functions, name, claim, Insn.is_vex) for name in named]
        if rest:
            results.append(combined([nowhere(profile, functions, name, claim, Insn.is_vex)
                                     for name in rest], profile, others, claim,
                                    size(functions, rest)))
        for body in bodies:
            results.append(loop_with(profile, functions, body,
                                     'warm-up loop in 128-bit SSE2 (mulpd/addpd xmm)',
                                     sse2_packed_warmup))
    # testkern may be inlined into main; either way the outlined body must be
    # what the program hands to the OpenMP runtime.
    callers = [n for n in named if n not in bodies and n in first]
    for body in bodies:
        refs = [n for n in callers if any(body in i.comment or body == i.target_sym
                                          for i in first[n].insns)]
        results.append(Result(bool(refs), 'all', body, 'started by main or testkern',
                              'referenced from %s' % ', '.join(refs) if refs else
                              'no reference from %s' % ', '.join(callers)))
    return results


# ---------------------------------------------------------------------------
# The negative control: claims applied where they must not hold.

def negative_control(programs):
    """Each entry is a real claim evaluated against code that breaks it; the
    checker must report every one as failed."""
    wanted = ('avx', 'noopt', 'sse2', 'fma', 'avx_fma', 'avx512_fma')
    need = [p for p in wanted if p not in programs]
    if need:
        return [Result(False, 'control', '-', 'programs present',
                       'the control needs the %s program(s)' % ', '.join(need))]
    avx, noopt, sse2, fma, avx_fma, avx512 = (programs[p] for p in wanted)
    trials = [
        loop_with('sse2', sse2, 'kernel_8_1_simple', '256-bit vmulpd loop in sse2 code',
                  ymm_vmulpd),
        nowhere('avx', avx, 'kernel_1_16_simple', 'no VEX in avx code', Insn.is_vex),
        nowhere('avx', avx, 'kernel_1_16_fuseaware', 'no packed arithmetic, no ymm in avx code',
                not_scalar),
        nowhere('fma', fma, 'kernel_8_1_fuseaware', 'no FMA in fma code', Insn.is_fma),
        per_element('avx', avx, 'kernel_8_1_fuseaware', 'eight FMAs per element in avx code',
                    [('FMAs', all_fmas, 8)]),
        per_element('sse2', sse2, 'kernel_8_1_simple', 'noopt traffic (17 loads) in sse2 code',
                    [('array loads', array_loads, 17)]),
        per_element('noopt', noopt, 'kernel_8_1_fuseaware', 'one store per element in noopt code',
                    [('array stores', array_stores, 1)]),
        per_element('fma', fma, 'kernel_1_16_simple', 'a sink store per element in an in-place kernel',
                    sink_measures()),
        per_element('sse2', sse2, 'kernel_8_1_simple_dangerous',
                    'the arithmetic of kernel_8_1_simple in kernel_8_1_simple_dangerous',
                    work_measures('kernel_8_1_simple')),
        same_code(programs, 'kernel_1_16_simple', 'same code in every program (a kernel)'),
        loop_with('fma', fma, 'kernel_8_1_fuseaware', 'SSE2 packed warm-up loop in fma code',
                  sse2_packed_warmup),
        widest_pass('avx', avx, 'kernel_8_1_fuseaware', 'a chain kernel laid out as a streaming one',
                    4, 4),
        widest_pass('sse2', sse2, 'kernel_1_16_simple', 'a 4-lane layout in sse2 code', 4, 4),
        access_groups('avx', avx, 'kernel_1_16_simple', "two groups of loads and stores a pass, avx512_fma's", 2),
        access_groups('avx512_fma', avx512, 'kernel_1_16_simple', "all loads ahead of the stores, avx's", 1),
        widest_pass('avx', avx, 'kernel_1_16_simple', 'one group of four vectors per pass, not unrolled',
                    4, 4),
        # The fused vector builds: each width claim against the other width,
        # each fusing claim against a build that does not fuse, and a chain
        # product regrouped (two factors fewer) against both.
        loop_with('avx_fma', avx_fma, 'kernel_8_1_fuseaware', 'a loop with zmm vfmadd in avx_fma code',
                  packed({'fma'}, 8)),
        nowhere('avx_fma', avx_fma, 'kernel_8_1_fuseaware', 'no ymm in avx_fma code', wider_than(2)),
        nowhere('avx512_fma', avx512, 'kernel_8_1_simple', 'no zmm in avx512_fma code', wider_than(4)),
        loop_with('avx512_fma', avx512, 'kernel_1_16_fuseaware',
                  'a loop with ymm vfmadd in avx512_fma code', packed({'fma'}, 4)),
        loop_with('avx', avx, 'kernel_8_1_fuseaware', 'a loop with ymm vfmadd in avx code',
                  packed({'fma'}, 4)),
        per_element('avx', avx, 'kernel_1_16_fuseaware', 'one fused multiply-add per element in avx code',
                    [('fused multiply-adds', fmadd_lanes, 1)]),
        nowhere('avx512_fma', avx512, 'kernel_8_1_fuseaware', 'no FMA in avx512_fma code', Insn.is_fma),
        per_element('avx_fma', avx_fma, 'kernel_8_1_simple', 'a regrouped product chain in avx_fma code',
                    [('multiplications', lambda loop: loop.lanes({'mul', 'fma'}), 14)]),
        per_element('avx512_fma', avx512, 'kernel_8_1_simple',
                    'a regrouped product chain in avx512_fma code',
                    [('multiplications', lambda loop: loop.lanes({'mul', 'fma'}), 14)]),
        widest_pass('avx512_fma', avx512, 'kernel_8_1_fuseaware', 'a 4-lane layout in avx512_fma code',
                    8, 4),
        # The sweep: one round more or fewer than a kernel does, in every
        # kind of build, and the chain kernels' layout for its main loop.
        per_element('avx', avx, 'kernel_1_4_sweep', 'the rounds of kernel_1_2_sweep in kernel_1_4_sweep',
                    work_measures('kernel_1_2_sweep')),
        per_element('sse2', sse2, 'kernel_16_1_sweep', 'one round fewer in kernel_16_1_sweep',
                    [('multiplications', lambda loop: loop.lanes({'mul', 'fma'}), 127)]),
        per_element('avx_fma', avx_fma, 'kernel_1_8_sweep', 'two fused rounds in kernel_1_8_sweep',
                    [('fused multiply-adds', fmadd_lanes, 2)]),
        per_element('noopt', noopt, 'kernel_2_1_sweep', 'one load fewer per element in noopt code',
                    [('array loads', array_loads, 15)]),
        widest_pass('avx', avx, 'kernel_4_1_sweep', 'eight vectors per stream in the sweep', 8, 4),
        nowhere('fma', fma, 'kernel_2_1_sweep', 'no FMA in the fma build\'s sweep', Insn.is_fma),
    ]
    return [Result(not r.ok, 'control', r.function, 'must fail: ' + r.claim,
                   ('failed as it must: ' if not r.ok else 'PASSED, so the checker is blind: ')
                   + r.detail) for r in trials]


# ---------------------------------------------------------------------------
# Self-test of the instruction model on lines in objdump's own format.

SELF_TEST_LINES = [
    # (frame pointer, objdump line, vex, packed arithmetic, fma, accesses)
    (False, '  2d80:\tc5 fd 10 08 \tvmovupd (%rax),%ymm1', True, False, False, [('load', 'array')]),
    (False, '  2d8c:\tc5 fd 11 40 e0 \tvmovupd %ymm0,-0x20(%rax)', True, False, False,
     [('store', 'array')]),
    (False, '  2d88:\tc5 f5 59 c1 \tvmulpd %ymm1,%ymm1,%ymm0', True, True, False, []),
    (False, '  2e85:\tc4 c1 75 59 04 00 \tvmulpd (%r8,%rax,1),%ymm1,%ymm0', True, True, False,
     [('load', 'array')]),
    (False, '  2dca:\tc4 e2 f1 99 04 c6 \tvfmadd132sd (%rsi,%rax,8),%xmm1,%xmm0', True, False, True,
     [('load', 'array')]),
    (False, '  2d0c:\t66 0f 59 c1 \tmulpd  %xmm1,%xmm0', False, True, False, []),
    (False, '  2d10:\tf2 0f 59 c1 \tmulsd  %xmm1,%xmm0', False, False, False, []),
    (False, '  2e39:\t66 0f 57 c0 \txorpd  %xmm0,%xmm0', False, False, False, []),
    (False, '  2d68:\t66 66 2e 0f 1f 84 00 00 00 00 00 \tdata16 cs nopw 0x0(%rax,%rax,1)',
     False, False, False, []),
    (True, '  2d91:\t48 83 45 f8 01 \taddq   $0x1,-0x8(%rbp)', False, False, False,
     [('load', 'stack'), ('store', 'stack')]),
    (True, '  2d48:\t48 8b 45 e8 \tmov    -0x18(%rbp),%rax', False, False, False, [('load', 'stack')]),
    # Without a frame pointer rbp is one more register that may hold an array pointer.
    (False, '  2d48:\t48 8b 45 e8 \tmov    -0x18(%rbp),%rax', False, False, False, [('load', 'array')]),
    (True, '  2d9a:\t48 3b 45 d0 \tcmp    -0x30(%rbp),%rax', False, False, False, [('load', 'stack')]),
    (True, '  3400:\tc5 fb 11 45 f0 \tvmovsd %xmm0,-0x10(%rbp)', True, False, False, [('store', 'stack')]),
    (False, '  2d4c:\t48 8d 14 c5 00 00 00 00 \tlea    0x0(,%rax,8),%rdx', False, False, False, []),
    (False, '  328c:\tc5 fb 11 44 24 f8 \tvmovsd %xmm0,-0x8(%rsp)', True, False, False,
     [('store', 'stack')]),
    (False, '  13e8:\tf2 0f 10 05 80 2e 00 00 \tmovsd  0x2e80(%rip),%xmm0        # 4270 <x>', False,
     False, False, [('load', 'const')]),
    (False, '  2900:\t64 48 8b 04 25 28 00 00 00 \tmov    %fs:0x28,%rax', False, False, False,
     [('load', 'tls')]),
    # VEX-encoded without a v in the mnemonic (BMI2).
    (False, '  2a00:\tc4 e2 f9 f7 c7 \tshlx   %rax,%rdi,%rax', True, False, False, []),
]

# Loops in objdump's format, with the element count the loop processes.
SELF_TEST_LOOPS = [
    ('256-bit loop through a moving pointer', 4, '''
0000000000002d40 <f>:
    2d80:\tc5 fd 10 08 \tvmovupd (%rax),%ymm1
    2d84:\t48 83 c0 20 \tadd    $0x20,%rax
    2d88:\tc5 f5 59 c1 \tvmulpd %ymm1,%ymm1,%ymm0
    2d8c:\tc5 fd 11 40 e0 \tvmovupd %ymm0,-0x20(%rax)
    2d91:\t48 39 c2 \tcmp    %rax,%rdx
    2d94:\t75 ea \tjne    2d80 <f+0x40>
'''),
    ('128-bit loop through a byte offset', 2, '''
0000000000002dc0 <f>:
    2e00:\t66 0f 10 04 07 \tmovupd (%rdi,%rax,1),%xmm0
    2e05:\t66 0f 10 0c 06 \tmovupd (%rsi,%rax,1),%xmm1
    2e0f:\t66 0f 59 c1 \tmulpd  %xmm1,%xmm0
    2e17:\t0f 11 04 07 \tmovups %xmm0,(%rdi,%rax,1)
    2e1b:\t48 83 c0 10 \tadd    $0x10,%rax
    2e1f:\t4c 39 c0 \tcmp    %r8,%rax
    2e22:\t75 dc \tjne    2e00 <f+0x40>
'''),
    ('scalar loop through a scaled index', 1, '''
0000000000002dc0 <f>:
    2dc0:\tc5 fb 10 04 c7 \tvmovsd (%rdi,%rax,8),%xmm0
    2dca:\tc4 e2 f1 99 04 c6 \tvfmadd132sd (%rsi,%rax,8),%xmm1,%xmm0
    2dd0:\tc5 fb 11 04 c7 \tvmovsd %xmm0,(%rdi,%rax,8)
    2dd5:\t48 83 c0 01 \tadd    $0x1,%rax
    2dd9:\t48 39 c1 \tcmp    %rax,%rcx
    2ddc:\t75 e2 \tjne    2dc0 <f>
'''),
    ('unoptimised loop with the index on the stack', 1, '''
0000000000002d2a <f>:
    2d2a:\t55 \tpush   %rbp
    2d2b:\t48 89 e5 \tmov    %rsp,%rbp
    2d48:\t48 8b 45 f8 \tmov    -0x8(%rbp),%rax
    2d4c:\t48 8d 14 c5 00 00 00 00 \tlea    0x0(,%rax,8),%rdx
    2d54:\t48 8b 45 e8 \tmov    -0x18(%rbp),%rax
    2d58:\t48 01 d0 \tadd    %rdx,%rax
    2d5b:\tc5 fb 10 08 \tvmovsd (%rax),%xmm1
    2d89:\tc5 f3 59 c0 \tvmulsd %xmm0,%xmm1,%xmm0
    2d8d:\tc5 fb 11 00 \tvmovsd %xmm0,(%rax)
    2d91:\t48 83 45 f8 01 \taddq   $0x1,-0x8(%rbp)
    2d96:\t48 8b 45 f8 \tmov    -0x8(%rbp),%rax
    2d9a:\t48 3b 45 d0 \tcmp    -0x30(%rbp),%rax
    2d9e:\t72 a8 \tjb     2d48 <f+0x1e>
'''),
    ('unrolled loop indexing through copies of the counter', 2, '''
0000000000008110 <f>:
    8484:\tc5 7b 10 04 d0 \tvmovsd (%rax,%rdx,8),%xmm8
    848e:\t4c 8d 42 01 \tlea    0x1(%rdx),%r8
    84a3:\tc5 7b 11 14 d0 \tvmovsd %xmm10,(%rax,%rdx,8)
    84a8:\tc4 21 7b 10 1c c0 \tvmovsd (%rax,%r8,8),%xmm11
    84ba:\tc4 21 7b 11 2c c0 \tvmovsd %xmm13,(%rax,%r8,8)
    850e:\t48 83 c2 02 \tadd    $0x2,%rdx
    8560:\t48 39 d1 \tcmp    %rdx,%rcx
    8563:\t75 1f \tjne    8484 <f+0x374>
'''),
    ('loop whose pointer is reloaded, not stepped', None, '''
0000000000002d40 <f>:
    2d80:\t48 8b 07 \tmov    (%rdi),%rax
    2d83:\tc5 fb 10 00 \tvmovsd (%rax),%xmm0
    2d87:\t48 85 c0 \ttest   %rax,%rax
    2d8a:\t75 f4 \tjne    2d80 <f+0x40>
'''),
]

# A backward jump into shared tail code, as GCC lays out a vector epilogue
# entered from two places: not a loop.
SELF_TEST_NOT_A_LOOP = '''
0000000000002d40 <f>:
    2da5:\t48 29 c1 \tsub    %rax,%rcx
    2dce:\tc5 fb 10 00 \tvmovsd (%rax),%xmm0
    2dd6:\tc5 fb 11 00 \tvmovsd %xmm0,(%rax)
    2dda:\tc3 \tret
    2de4:\t31 c0 \txor    %eax,%eax
    2de6:\teb bd \tjmp    2da5 <f+0x65>
'''


def self_test():
    results = []
    prologue = '  2000:\t55 \tpush   %rbp\n  2001:\t48 89 e5 \tmov    %rsp,%rbp\n'
    for frame, line, vex, packed, fma, accesses in SELF_TEST_LINES:
        func = parse_disassembly('0000000000002000 <f>:\n' + (prologue if frame else '') + line)['f']
        insn = func.insns[-1]
        got = (insn.is_vex(), insn.is_packed_arith(), insn.is_fma(),
               [(op, func.mem_kind(mem)) for op, mem in insn.accesses()])
        want = (vex, packed, fma, accesses)
        results.append(Result(got == want, 'self-test', insn.text, 'vex, packed, fma, accesses',
                              '%s' % (got,) if got == want else 'got %s, want %s' % (got, want)))
    for label, want, text in SELF_TEST_LOOPS:
        func = parse_disassembly(text)['f']
        if len(func.loops) != 1:
            results.append(Result(False, 'self-test', label, 'one loop', '%d loops' % len(func.loops)))
            continue
        got, why = func.loops[0].elements()
        results.append(Result(got == want, 'self-test', label, 'elements per pass',
                              '%s%s' % (got, ' (%s)' % why if why else '')
                              + ('' if got == want else ', want %s' % want)))
    loops = parse_disassembly(SELF_TEST_NOT_A_LOOP)['f'].loops
    results.append(Result(not loops, 'self-test', 'jump back into an epilogue', 'no loop',
                          '%d loop(s) found' % len(loops)))
    return results


# ---------------------------------------------------------------------------

def report(results):
    failed = 0
    for r in results:
        failed += not r.ok
        print('%s  %-9s %-30s %s: %s' % ('PASS' if r.ok else 'FAIL', r.profile, r.function,
                                         r.claim, r.detail))
    print('%d passed, %d failed' % (len(results) - failed, failed))
    return 1 if failed else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--objdump', default='objdump')
    parser.add_argument('--builds', metavar='roofline_builds.json',
                        help='the build list: what each build promises')
    parser.add_argument('--driver-objects', nargs='+', default=[],
                        help='the driver\'s object files: their functions are the driver')
    parser.add_argument('--program', action='append', default=[], metavar='PROFILE=PATH')
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument('--negative-control', action='store_true',
                      help='apply claims where they must fail; pass only if every one fails')
    mode.add_argument('--self-test', action='store_true',
                      help='check the instruction model on built-in objdump lines')
    args = parser.parse_args(argv)

    if args.self_test:
        return report(self_test())

    programs = {}
    for given in args.program:
        profile, sep, path = given.partition('=')
        if not sep or not profile or not path:
            parser.error('--program wants PROFILE=PATH, not %r' % given)
        programs[profile] = disassemble(args.objdump, path)
    if not programs:
        parser.error('no --program given')

    use_kernel_table(args.builds or next(given.partition('=')[2] for given in args.program))
    if args.negative_control:
        return report(negative_control(programs))

    if not args.driver_objects:
        parser.error('no --driver-objects given')
    if not args.builds:
        parser.error('no --builds given')
    builds = read_builds(args.builds)
    driver_names = []
    for path in args.driver_objects:
        driver_names += defined_functions(args.objdump, path)
    driver_names = list(dict.fromkeys(driver_names))

    results = []
    for profile in builds:
        if profile not in programs:
            results.append(Result(False, profile, '-', 'program given',
                                  'no --program for this build'))
    for profile, functions in programs.items():
        if profile not in builds:
            results.append(Result(False, profile, '-', 'known build',
                                  'not in the build list %s' % args.builds))
            continue
        results += profile_claims(profile, functions, builds[profile])
    results += driver_claims(programs, driver_names)
    return report(results)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
