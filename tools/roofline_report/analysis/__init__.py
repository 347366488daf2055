"""What turns documents into figures: memory levels, rounds, ceilings and
the traced roof; points placed on a saved roofline, reports compared."""
