#!/usr/bin/python3
"""syscall_filter.py UNIT|LIST PROGRAM [ARGS...]: runs PROGRAM under the system-call filter of UNIT.

Builds the same allow-list that systemd builds from the unit's SystemCallFilter= lines (groups
expanded by systemd-analyze, later "~" lines removing names), with SystemCallErrorNumber= as the
answer to everything else, loads it with libseccomp and execs PROGRAM in this process.
With --check-denied instead of PROGRAM it checks that a privileged call (chroot) is refused;
with --save LIST it writes the list (and the error number) to LIST, which can then stand for
UNIT, so that a program started many times does not expand the groups each time.
"""
import errno
import os
import subprocess
import sys

import seccomp


def expand(name, seen):
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            names |= expand(word, seen)
    return names


def unit_filter(unit):
    allowed, error = None, errno.EPERM
    for line in open(unit, encoding="utf-8"):
        key, _, value = line.strip().partition("=")
        if key == "SystemCallFilter":
            deny = value.startswith("~")
            names = set()
            for word in value.lstrip("~").split():
                names |= expand(word, set())
            if deny and allowed is None:
                sys.exit(f"{unit}: a filter that starts with a deny-list is not handled here")
            if deny:
                allowed -= names
            else:
                allowed = names if allowed is None else allowed | names
        elif key == "SystemCallErrorNumber":
            error = getattr(errno, value)
    if allowed is None:
        sys.exit(f"{unit}: no allow-list in SystemCallFilter=")
    return allowed, error


def main():
    source, program = sys.argv[1], sys.argv[2:]
    if source.endswith(".service"):
        allowed, error = unit_filter(source)
    else:
        words = open(source, encoding="utf-8").read().split()
        error, allowed = int(words[0]), set(words[1:])
    if program[:1] == ["--save"]:
        with open(program[1], "w", encoding="utf-8") as out:
            out.write(" ".join([str(error)] + sorted(allowed)) + "\n")
        return
    f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(error))
    for name in sorted(allowed):
        try:
            f.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError):
            pass  # not a call of this architecture; systemd skips these too
    f.load()
    if program == ["--check-denied"]:
        try:
            os.chroot("/")
        except PermissionError as e:
            print(f"chroot refused under the filter ({e.strerror}); {len(allowed)} names allowed")
            return
        sys.exit("chroot was allowed under the filter")
    os.execv(program[0], program)


main()
