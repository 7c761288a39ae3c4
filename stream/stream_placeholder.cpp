// Replaced by the streaming code.
