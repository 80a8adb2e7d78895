"""`python cut_replacement.py STEP ARGS...`: runs `lorvane-index ARGS` and
kills itself with SIGKILL just before the STEP-th change (counting from 0)
that it makes to the file system while it puts a finished index in place:
each rename, removal and new folder of the replacement, the journal's
included. A build that makes fewer changes than STEP ends as usual."""

import os
import shutil
import signal
import sys

from lorvane.indexing import cli, replacement

step = int(sys.argv[1])
changes = 0
replacing = False


def cut(function):
    def changed(*args, **kwargs):
        global changes
        if replacing:
            if changes == step:
                os.kill(os.getpid(), signal.SIGKILL)
            changes += 1
        return function(*args, **kwargs)

    return changed


for name in ("replace", "rename", "unlink", "rmdir", "mkdir"):
    setattr(os, name, cut(getattr(os, name)))
shutil.rmtree = cut(shutil.rmtree)
put_in_place = replacement.put_in_place


def replace(*args, **kwargs):
    global replacing
    replacing = True
    return put_in_place(*args, **kwargs)


replacement.put_in_place = replace
raise SystemExit(cli.main(sys.argv[2:]))
