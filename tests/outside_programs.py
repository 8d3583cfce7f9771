"""The sanitizer run starts the interpreter with the sanitizer runtime in
LD_PRELOAD, which every program started from it inherits.  Python children
need it (they load the sanitized extension); outside programs do not, and
gammu hangs under it: they are started without it."""

import os
import subprocess


def _is_python(program) -> bool:
    return os.path.basename(os.fsdecode(program)).startswith("python")


def without_preload_for_outside_programs(popen_init):
    """Wraps ``subprocess.Popen.__init__``: programs other than Python lose LD_PRELOAD."""

    def __init__(self, args, *more, **options):
        program = options.get("executable") or (
            args if isinstance(args, (str, bytes, os.PathLike)) else args[0]
        )
        if not options.get("shell") and not _is_python(program):
            env = dict(os.environ if options.get("env") is None else options["env"])
            env.pop("LD_PRELOAD", None)
            options["env"] = env
        popen_init(self, args, *more, **options)

    return __init__


def sanitizer_preloaded() -> bool:
    return "libasan" in os.environ.get("LD_PRELOAD", "")


if sanitizer_preloaded():
    subprocess.Popen.__init__ = without_preload_for_outside_programs(subprocess.Popen.__init__)
