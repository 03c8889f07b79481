#!/usr/bin/python3
"""A flaky source for the soak: a FUSE passthrough file system over a backing folder that fails a
fraction of getattr, readdir, open and read calls with EIO, but only for the processes named in its
control file (by thread-group id), so that the churn writes through the mount unharmed while the
program under test meets a disk that now and then cannot be read.

Changes must be made through the mount: inotify on a FUSE mount only sees the operations made
through it.

  /usr/bin/python3 scripts/flaky_fs.py BACKING MOUNTPOINT --control FILE [--stats FILE]

Runs in the foreground until the mount is taken down (fusermount -u MOUNTPOINT, or SIGTERM).

The control file is JSON, replaced whole (written beside it and renamed over it):
  {"generation": 3, "rate": 0.05, "pids": [1234], "seed": 7, "spells": [16, 4]}
rate is the fraction of the faulty calls that fail (0 switches faults off), pids the thread-group
ids whose calls may fail. spells, when given, makes the faults come in bad spells as a failing
device's do: [calm, bad] seconds, calm first, repeated from when the control was read; without
it every moment is bad. A thread looks at the control every CONTROL_POLL seconds and reads it
when it changed. The stats file (JSON, replaced whole about once a second and on exit) tells the
generation of the control last applied, and per operation how many calls of the named processes
were seen and how many were failed, so the caller can wait for a change to take effect and tell
that faults were really served.

Needs Debian's python3-fusepy (on libfuse 2): run it with /usr/bin/python3.
"""

import argparse
import errno
import json
import os
import random
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations, fuse_get_context

FAULTY = ("getattr", "readdir", "open", "read")
CONTROL_POLL = 0.05   # seconds between looks at the control file
STATS_EVERY = 1.0     # seconds between writes of the stats file
TGID_TTL = 2.0        # seconds a thread's thread-group id is remembered


def write_json(path, value):
    """Replaces the file whole, so a reader never sees half of it."""
    tmp = f"{path}.{os.getpid()}.new"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path)


class Flaky(Operations):
    use_ns = True

    def __init__(self, backing, control, stats):
        self.backing = os.path.realpath(backing)
        self.control_path, self.stats_path = control, stats
        self.mutex = threading.Lock()
        self.rate, self.pids, self.generation = 0.0, frozenset(), None
        self.spells, self.applied_at = None, time.monotonic()
        self.rng = random.Random()
        self.control_seen = None      # (mtime_ns, size, ino) of the control file last read
        self.next_stats = 0.0
        self.tgids = {}               # thread id -> (thread-group id, when looked up)
        self.seen = {op: 0 for op in FAULTY}
        self.failed = {op: 0 for op in FAULTY}
        self.control_errors = 0
        self._reload()

    # -- control and stats --

    def init(self, path):
        # The poller starts here, in the process that serves the mount, so a change of the control
        # takes effect (and is told in the stats) even while no call comes in.
        threading.Thread(target=self._poll, name="control", daemon=True).start()

    def _poll(self):
        while True:
            with self.mutex:
                self._reload()
            time.sleep(CONTROL_POLL)

    def _reload(self):
        """Reads the control file again when it changed, and writes the stats when due.
        REQUIRES: self.mutex held (or no other thread yet)."""
        now = time.monotonic()
        try:
            st = os.stat(self.control_path)
            key = (st.st_mtime_ns, st.st_size, st.st_ino)
            if key != self.control_seen:
                with open(self.control_path, encoding="utf-8") as f:
                    control = json.load(f)
                self.rate = float(control.get("rate", 0))
                spells = control.get("spells")
                self.spells = (float(spells[0]), float(spells[1])) if spells else None
                self.applied_at = now
                self.pids = frozenset(int(p) for p in control.get("pids", ()))
                if "seed" in control:
                    self.rng.seed(control["seed"])
                self.generation = control.get("generation")
                self.control_seen = key
                self.tgids.clear()
                self.next_stats = 0.0   # tell the new generation at once
        except (OSError, ValueError, TypeError):
            self.control_errors += 1   # a missing or unreadable control keeps the last one
        if now >= self.next_stats:
            self.next_stats = now + STATS_EVERY
            self._write_stats()

    def _write_stats(self):
        if not self.stats_path:
            return
        try:
            write_json(self.stats_path, {"generation": self.generation, "rate": self.rate,
                                         "pids": sorted(self.pids), "seen": self.seen,
                                         "failed": self.failed, "control_errors": self.control_errors})
        except OSError:
            pass

    def _tgid(self, tid):
        now = time.monotonic()
        known = self.tgids.get(tid)
        if known and now - known[1] < TGID_TTL:
            return known[0]
        tgid = None
        try:
            with open(f"/proc/{tid}/status", encoding="ascii", errors="replace") as f:
                for line in f:
                    if line.startswith("Tgid:"):
                        tgid = int(line.split()[1])
                        break
        except (OSError, ValueError):
            pass
        self.tgids[tid] = (tgid, now)
        return tgid

    def _bad_spell(self):
        if not self.spells:
            return True
        calm, bad = self.spells
        return (time.monotonic() - self.applied_at) % (calm + bad) >= calm

    def _maybe_fail(self, op):
        with self.mutex:
            if not self.pids:
                return
            _, _, tid = fuse_get_context()
            if tid <= 0 or self._tgid(tid) not in self.pids:
                return
            self.seen[op] += 1
            if self.rate <= 0 or not self._bad_spell() or self.rng.random() >= self.rate:
                return
            self.failed[op] += 1
        raise FuseOSError(errno.EIO)

    def __call__(self, op, *args):
        if op in FAULTY:
            self._maybe_fail(op)
        return getattr(self, op)(*args)

    def destroy(self, path):
        with self.mutex:
            self._write_stats()

    # -- passthrough --

    def _full(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    @staticmethod
    def _fd(fh):
        """The backing descriptor of a handle: fusepy hands over the file info itself (raw_fi), or
        for a status without one None or a null pointer."""
        return fh if isinstance(fh, int) or fh is None else getattr(fh, "fh", None)

    def access(self, path, amode):
        if not os.access(self._full(path), amode, follow_symlinks=False):
            raise FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        fd = self._fd(fh)
        st = os.fstat(fd) if fd is not None else os.lstat(self._full(path))
        attrs = {key: getattr(st, key) for key in
                 ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks")}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def readlink(self, path):
        return os.readlink(self._full(path))

    def open(self, path, fi):
        fi.fh = os.open(self._full(path), fi.flags)
        return 0

    def create(self, path, mode, fi):
        fi.fh = os.open(self._full(path), fi.flags | os.O_CREAT, mode)
        return 0

    def read(self, path, size, offset, fh):
        return os.pread(self._fd(fh), size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(self._fd(fh), data, offset)

    def truncate(self, path, length, fh=None):
        if self._fd(fh) is not None:
            os.ftruncate(self._fd(fh), length)
        else:
            os.truncate(self._full(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        (os.fdatasync if datasync else os.fsync)(self._fd(fh))

    def release(self, path, fh):
        os.close(self._fd(fh))

    def mkdir(self, path, mode):
        os.mkdir(self._full(path), mode)

    def rmdir(self, path):
        os.rmdir(self._full(path))

    def unlink(self, path):
        os.unlink(self._full(path))

    def rename(self, old, new):
        os.rename(self._full(old), self._full(new))

    def link(self, target, source):
        os.link(self._full(source), self._full(target))

    def symlink(self, target, source):
        os.symlink(source, self._full(target))

    def chmod(self, path, mode):
        os.chmod(self._full(path), mode, follow_symlinks=False)

    def chown(self, path, uid, gid):
        os.chown(self._full(path), uid, gid, follow_symlinks=False)

    def utimens(self, path, times=None):
        os.utime(self._full(path), ns=times, follow_symlinks=False) if times else \
            os.utime(self._full(path), follow_symlinks=False)

    def statfs(self, path):
        sv = os.statvfs(self._full(path))
        return {key: getattr(sv, key) for key in
                ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
                 "f_flag", "f_frsize", "f_namemax")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("backing", help="the folder whose files the mount shows")
    parser.add_argument("mountpoint")
    parser.add_argument("--control", required=True, help="the control file (JSON; see above)")
    parser.add_argument("--stats", help="where to write what was seen and failed (JSON)")
    args = parser.parse_args()
    # No attribute cache: every status the program under test asks for reaches this file system
    # (and may fail). Names are cached for a second, so a status costs one call, not one per
    # folder of its path. big_writes: the churn's writes are not cut into pages.
    FUSE(Flaky(args.backing, args.control, args.stats), args.mountpoint, raw_fi=True, foreground=True,
         fsname="vellowen-flaky", use_ino=True, big_writes=True, attr_timeout=0, entry_timeout=1,
         negative_timeout=0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
