"""Kernel compilation errors of the host stand-in."""


class CompileException(Exception):
    """A kernel source failed to compile; the message is the compiler's log."""

    def __init__(self, msg, source, name, options, backend="nvrtc"):
        self._msg = msg
        self.source = source
        self.name = name
        self.options = options
        self.backend = backend
        super().__init__(msg, source, name, options, backend)

    def __str__(self):
        return self._msg

    def get_message(self):
        return self._msg
