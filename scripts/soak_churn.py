#!/usr/bin/env python3
"""Soak test of `vellowen watch`: a churning source tree, a running engine, and a verifier.

Every file this program writes is self-verifying: a header line naming the logical file (an id that
survives renames), its generation and its size, then a payload derived from that header. Any file
found anywhere (source, mirror, a stored version, the quarantine) is either exactly one content that
was once written in full, or it is "not whole" (truncated, overwritten in the middle, two writes
mixed). While churning, the model also remembers which contents ever stood at which path, so a stored
version of a path must be one of that path's own former contents.

With --flaky the job's source is a FUSE mount over the tree (scripts/flaky_fs.py, run by Debian's
python3 with python3-fusepy) that fails a fraction of watch's reads with EIO, and a sampler reads the
state database every half second: whenever it says "Everything is backed up.", the job's files must
all be in the mirror. At the end the faults go off and run-once makes the last full pass.

Subcommands:
  soak      the whole run against a vellowen binary (scripts/soak drives it)
  selftest  the churn and the verifier without the engine: an rsync copy and a small stand-in
            keep the mirror, the verifier must pass, and must fail for each planted fault
Standard library only.
"""

import argparse
import collections
import hashlib
import json
import os
import queue
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.parse

MAGIC = "VELLOWEN-SOAK/1"
SOURCES = ("Documents", "Projects")
MEDIA = "Projects/media"          # the large files; only the large-file writer touches this folder
CONTROL = ".vellowen"
JOB_NAME = "Soak"
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(-\d+)?$")


# ---------------------------------------------------------------------------------------------
# Self-verifying contents

def content(fid, gen, rel, size):
    """The bytes of generation gen of logical file fid, its payload size bytes long."""
    header = f"{MAGIC} fid={fid} gen={gen} size={size} path={urllib.parse.quote(rel)}\n".encode()
    return header + hashlib.shake_256(header).digest(size)


class NotWhole(Exception):
    """The bytes are not one content written in full."""


def identify(data):
    """(fid, gen) of data, or NotWhole with the reason."""
    end = data.find(b"\n", 0, 4096)
    if not data.startswith(MAGIC.encode()) or end < 0:
        raise NotWhole(f"no header ({len(data)} bytes, starts {data[:24]!r})")
    header = data[:end + 1]
    try:
        fields = dict(part.split("=", 1) for part in header.decode().split()[1:])
        fid, gen, size = int(fields["fid"]), int(fields["gen"]), int(fields["size"])
    except (ValueError, KeyError, UnicodeDecodeError):
        raise NotWhole(f"damaged header {header[:120]!r}") from None
    if len(data) != len(header) + size:
        raise NotWhole(f"fid {fid} gen {gen}: {len(data) - len(header)} payload bytes, written {size}")
    if hashlib.shake_256(header).digest(size) != data[len(header):]:
        good = hashlib.shake_256(header).digest(size)
        body = data[len(header):]
        first = next(i for i in range(size) if good[i] != body[i])
        raise NotWhole(f"fid {fid} gen {gen}: payload differs from byte {first} of {size} (a mix or a damage)")
    return fid, gen


def identify_file(path):
    with open(path, "rb") as f:
        return identify(f.read())


def walk_files(top, skip_top=()):
    """Relative paths ('/'-separated) of the regular files below top; top-level names in skip_top are
    left out. Anything else that is not a folder (a link, a pipe) is returned too, and caught by the
    callers as not whole."""
    out = []
    for here, dirs, files in os.walk(top):
        rel_here = os.path.relpath(here, top)
        if rel_here == ".":
            dirs[:] = [d for d in dirs if d not in skip_top]
            files = [f for f in files if f not in skip_top]
        for name in files:
            out.append(name if rel_here == "." else f"{rel_here}/{name}")
    return sorted(out)


# ---------------------------------------------------------------------------------------------
# The model of the source tree and the churn

class Model:
    """What the source tree holds, and which contents ever stood at which path."""

    def __init__(self, root):
        self.root = root
        self.files = {}      # rel -> [fid, gen, size]
        self.dirs = set()    # rel folders, the sources included
        self.history = collections.defaultdict(set)  # rel -> {(fid, gen)}
        self.touched = {}    # rel -> when (monotonic) the churn last wrote or moved the file there
        self.next_fid = 1
        self.serial = 0
        self.lock = threading.Lock()

    def abs(self, rel):
        return os.path.join(self.root, rel)

    def record(self, rel, fid, gen, size):
        self.files[rel] = [fid, gen, size]
        self.history[rel].add((fid, gen))
        self.touched[rel] = time.monotonic()

    def new_fid(self):
        self.next_fid += 1
        return self.next_fid - 1

    def new_serial(self):
        self.serial += 1
        return self.serial

    def to_json(self):
        return {"files": self.files, "dirs": sorted(self.dirs),
                "history": {rel: sorted(map(list, ids)) for rel, ids in self.history.items()}}


FILE_NAMES = ("file {n}.txt", "notes-{n}.md", "Report_{n}.doc", "café {n}.txt", "data.{n}.tar.gz",
              "README{n}", ".config{n}", "Ünïcode Ǆ {n}.dat")
DIR_NAMES = ("dir{n}", "Sub Folder {n}", "Archiv {n}", "déjà-vu {n}")


def small_size(rng):
    return rng.choice((0, 1, 50, 300, 1000, 4000, 12000, 60000)) + rng.randrange(200)


def write_new(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def write_whole(path, data):
    """One write into the existing file, truncated first (an in-place save)."""
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def generate(model, rng, files, large_mib):
    """The initial tree: files small files in nested folders of the sources, and the large files."""
    for source in SOURCES:
        os.makedirs(model.abs(source))
        model.dirs.add(source)
    folders = list(SOURCES)
    for _ in range(max(1, files // 25)):
        parent = rng.choice(folders)
        if parent.count("/") >= 4:
            continue
        rel = f"{parent}/{rng.choice(DIR_NAMES).format(n=model.new_serial())}"
        os.mkdir(model.abs(rel))
        model.dirs.add(rel)
        folders.append(rel)
    for _ in range(files):
        rel = f"{rng.choice(folders)}/{rng.choice(FILE_NAMES).format(n=model.new_serial())}"
        fid, size = model.new_fid(), small_size(rng)
        write_new(model.abs(rel), content(fid, 1, rel, size))
        model.record(rel, fid, 1, size)
    os.makedirs(model.abs(MEDIA))
    model.dirs.add(MEDIA)
    for i, mib in enumerate(large_mib):
        rel = f"{MEDIA}/big{i + 1}.bin"
        fid, size = model.new_fid(), mib * 1048576
        write_new(model.abs(rel), content(fid, 1, rel, size))
        model.record(rel, fid, 1, size)


class Churn:
    """Random changes to the source tree, as users and their programs make them. One thread works on
    the small files and the folders, another rewrites the large files, aiming some rewrites at the
    moment the engine copies them (a settle time after the previous write)."""

    def __init__(self, model, seed, settle, gap):
        self.model = model
        self.rng = random.Random(seed)
        self.large_rng = random.Random(seed * 7919 + 1)
        self.settle = settle
        self.gap = gap
        self.ops = collections.Counter()
        self.stop = threading.Event()
        self.errors = []
        self.target_files = None
        self.between_ops = None   # the self-test's stand-in runs here, with no write in flight
        self.in_flight = None     # the destination's folder of copies in flight, when an engine runs
        self.bursts = None        # (on, off) seconds: changes come in bursts with pauses between
        self.started = 0.0

    # -- choices --

    def _small_files(self):
        return [rel for rel in self.model.files if not rel.startswith(MEDIA + "/")]

    def _free_dirs(self):
        """Folders a folder operation may move or remove: not a source, not the media folder or above."""
        return [d for d in self.model.dirs
                if d not in SOURCES and d != MEDIA and not MEDIA.startswith(d + "/")]

    def _files_below(self, folder):
        return [rel for rel in self.model.files if rel.startswith(folder + "/")]

    def _dirs_for_new(self):
        return [d for d in self.model.dirs if d != MEDIA]

    def _unused(self, rel):
        m = self.model
        return rel not in m.files and rel not in m.dirs

    # -- operations on small files; each returns its name, or None when it did not apply --

    def op_create(self, rng):
        m = self.model
        rel = f"{rng.choice(self._dirs_for_new())}/{rng.choice(FILE_NAMES).format(n=m.new_serial())}"
        fid, size = m.new_fid(), small_size(rng)
        write_new(m.abs(rel), content(fid, 1, rel, size))
        m.record(rel, fid, 1, size)
        return "create"

    def op_rewrite(self, rng):
        m = self.model
        rel = rng.choice(self._small_files())
        fid, gen, _ = m.files[rel]
        size = small_size(rng)
        write_whole(m.abs(rel), content(fid, gen + 1, rel, size))
        m.record(rel, fid, gen + 1, size)
        return "rewrite in place"

    def op_save(self, rng):
        """An editor's save: the new content in a temporary file, renamed over the old one. Half the
        temporary names are left out by the job's default patterns (*.tmp), half are not."""
        m = self.model
        rel = rng.choice(self._small_files())
        fid, gen, _ = m.files[rel]
        size = small_size(rng)
        folder, name = rel.rsplit("/", 1)
        if rng.random() < 0.5:
            tmp, kind = f"{folder}/.{name}.{rng.randrange(1 << 24):06x}.tmp", "save via *.tmp"
        else:
            tmp, kind = f"{folder}/.goutputstream-{rng.randrange(1 << 24):06X}", "save via .goutputstream"
        data = content(fid, gen + 1, rel, size)
        write_new(m.abs(tmp), data)
        m.history[tmp].add((fid, gen + 1))
        os.replace(m.abs(tmp), m.abs(rel))
        m.record(rel, fid, gen + 1, size)
        return kind

    def _move_file(self, old, new):
        m = self.model
        os.rename(m.abs(old), m.abs(new))
        fid, gen, size = m.files.pop(old)
        m.record(new, fid, gen, size)

    def op_rename(self, rng):
        m = self.model
        old = rng.choice(self._small_files())
        folder = old.rsplit("/", 1)[0] if rng.random() < 0.7 else rng.choice(self._dirs_for_new())
        new = f"{folder}/{rng.choice(FILE_NAMES).format(n=m.new_serial())}"
        self._move_file(old, new)
        return "rename file"

    def op_case_rename(self, rng):
        old = rng.choice(self._small_files())
        folder, name = old.rsplit("/", 1)
        new = f"{folder}/{name.swapcase()}"
        if new == old or not self._unused(new):
            return None
        self._move_file(old, new)
        return "case-only rename"

    def op_rename_over(self, rng):
        """A file renamed over another one (the other's content is replaced)."""
        files = self._small_files()
        if len(files) < 2:
            return None
        old, target = rng.sample(files, 2)
        m = self.model
        os.replace(m.abs(old), m.abs(target))
        fid, gen, size = m.files.pop(old)
        m.record(target, fid, gen, size)
        return "rename over another file"

    def op_delete(self, rng):
        m = self.model
        rel = rng.choice(self._small_files())
        os.unlink(m.abs(rel))
        del m.files[rel]
        return "delete file"

    def op_mkdir(self, rng):
        m = self.model
        parent = rng.choice(self._dirs_for_new())
        if parent.count("/") >= 6:
            return None
        rel = f"{parent}/{rng.choice(DIR_NAMES).format(n=m.new_serial())}"
        os.mkdir(m.abs(rel))
        m.dirs.add(rel)
        for _ in range(rng.randrange(0, 6)):
            name = f"{rel}/{rng.choice(FILE_NAMES).format(n=m.new_serial())}"
            fid, size = m.new_fid(), small_size(rng)
            write_new(m.abs(name), content(fid, 1, name, size))
            m.record(name, fid, 1, size)
        return "create folder"

    def _dir_limit(self):
        return max(40, len(self.model.files) // 10)

    def op_rename_dir(self, rng):
        m = self.model
        candidates = self._free_dirs()
        if not candidates:
            return None
        old = rng.choice(candidates)
        if len(self._files_below(old)) > self._dir_limit():
            return None
        parent, name = old.rsplit("/", 1)
        kind = "rename folder"
        if rng.random() < 0.3:
            new, kind = f"{parent}/{name.swapcase()}", "case-only folder rename"
        elif rng.random() < 0.5:
            target = rng.choice(self._dirs_for_new())
            if target == old or target.startswith(old + "/"):
                return None
            new, kind = f"{target}/{rng.choice(DIR_NAMES).format(n=m.new_serial())}", "move folder"
        else:
            new = f"{parent}/{rng.choice(DIR_NAMES).format(n=m.new_serial())}"
        if new == old or not self._unused(new):
            return None
        os.rename(m.abs(old), m.abs(new))
        for d in [d for d in m.dirs if d == old or d.startswith(old + "/")]:
            m.dirs.discard(d)
            m.dirs.add(new + d[len(old):])
        for rel in self._files_below(old):
            fid, gen, size = m.files.pop(rel)
            m.record(new + rel[len(old):], fid, gen, size)
        return kind

    def op_delete_dir(self, rng):
        m = self.model
        candidates = self._free_dirs()
        if not candidates:
            return None
        old = rng.choice(candidates)
        if len(self._files_below(old)) > self._dir_limit():
            return None
        shutil.rmtree(m.abs(old))
        for d in [d for d in m.dirs if d == old or d.startswith(old + "/")]:
            m.dirs.discard(d)
        for rel in self._files_below(old):
            del m.files[rel]
        return "delete folder"

    def pick(self, rng):
        """An operation, weighted; creations and deletions lean to keep the file count near where
        it started."""
        count, target = len(self.model.files), self.target_files
        grow = 1.0 if count < target * 1.15 else 0.2
        shrink = 1.0 if count > target * 0.85 else 0.2
        table = [(self.op_create, 12 * grow), (self.op_rewrite, 15), (self.op_save, 15),
                 (self.op_rename, 8), (self.op_case_rename, 4), (self.op_rename_over, 2),
                 (self.op_delete, 10 * shrink), (self.op_mkdir, 3 * grow), (self.op_rename_dir, 3),
                 (self.op_delete_dir, 1.5 * shrink)]
        if len(self._small_files()) < 2:
            table = [(self.op_create, 1)]
        ops, weights = zip(*table)
        return rng.choices(ops, weights)[0]

    # -- the two writers --

    def _pause_between_bursts(self):
        """With bursts, waits out the pause the churn is in, if any: in a pause the engine may catch
        up and call the job backed up."""
        if self.bursts:
            on, off = self.bursts
            phase = (time.monotonic() - self.started) % (on + off)
            if phase >= on:
                self.stop.wait(on + off - phase)

    def run_small(self):
        rng = self.rng
        while not self.stop.is_set():
            self._pause_between_bursts()
            if self.stop.is_set():
                break
            op = self.pick(rng)
            with self.model.lock:
                try:
                    name = op(rng)
                except OSError as e:
                    self.errors.append(f"{op.__name__}: {e}")
                    self.stop.set()
                    return
            if name:
                self.ops[name] += 1
            if self.between_ops:
                self.between_ops()
            self.stop.wait(rng.expovariate(1.0 / self.gap) if self.gap > 0 else 0)

    def _copy_in_flight(self, fid, gen):
        """How far the engine has copied generation gen of the large file fid (bytes written to the copy
        in flight in the destination's tmp folder, which begins with its header), or None when no such
        copy is in flight now."""
        want = f"{MAGIC} fid={fid} gen={gen} ".encode()
        try:
            with os.scandir(self.in_flight) as entries:
                for e in entries:
                    if e.name.endswith(".part"):
                        try:
                            with open(e.path, "rb") as f:
                                if f.read(len(want)) == want:
                                    return os.fstat(f.fileno()).st_size
                        except OSError:
                            pass  # renamed into place or removed meanwhile
        except OSError:
            pass
        return None

    def _chase_copy(self, fid, gen):
        """Waits until the engine is seen copying that content; how far the copy was then, or None
        when it was not seen before the deadline (it may have come and gone between two looks)."""
        deadline = time.monotonic() + 3 * self.settle + 2
        while not self.stop.is_set() and time.monotonic() < deadline:
            done = self._copy_in_flight(fid, gen)
            if done is not None:
                return done
            time.sleep(0.0002)
        return None

    def run_large(self):
        rng = self.large_rng
        m = self.model
        bigs = sorted(rel for rel in m.files if rel.startswith(MEDIA + "/"))
        chased, chased_kind = None, None
        while bigs and not self.stop.is_set():
            self._pause_between_bursts()
            if self.stop.is_set():
                break
            rel = chased or rng.choice(bigs)
            with m.lock:
                fid, gen, size = m.files[rel]
            size = max(1048576, size + rng.randrange(-65536, 65537))
            data = content(fid, gen + 1, rel, size)
            with m.lock:
                m.touched[rel] = time.monotonic()   # changing from now on, not only once written
            try:
                if chased or rng.random() < 0.75:
                    # Rewritten in place in steps, each pause far shorter than the settle time: the
                    # engine must not start copying before the last step, and a copy already running
                    # sees the file change under it.
                    fd = os.open(m.abs(rel), os.O_WRONLY)
                    try:
                        for off in range(0, len(data), 1048576):
                            os.pwrite(fd, data[off:off + 1048576], off)
                            time.sleep(rng.uniform(0, min(0.1, self.settle / 5)))
                        os.ftruncate(fd, len(data))
                    finally:
                        os.close(fd)
                    kind = chased_kind or "rewrite large file in place"
                else:
                    tmp = f"{rel}.{rng.randrange(1 << 24):06x}.tmp"
                    write_new(m.abs(tmp), data)
                    os.replace(m.abs(tmp), m.abs(rel))
                    kind = "save large file via *.tmp"
            except OSError as e:
                self.errors.append(f"large file {rel}: {e}")
                self.stop.set()
                return
            with m.lock:
                m.record(rel, fid, gen + 1, size)
            self.ops[kind] += 1
            chased, chased_kind = None, None
            # Often the next rewrite starts the moment the engine is seen copying this one; else
            # it comes about when the copy may start, or after the copy is surely done.
            choice = rng.random()
            if self.in_flight and choice < 0.4:
                done = self._chase_copy(fid, gen + 1)
                if done is not None:
                    chased = rel
                    chased_kind = ("rewrite large file in place while it is read for a copy" if done < len(data)
                                   else "rewrite large file in place while its copy is flushed")
            elif choice < 0.75:
                self.stop.wait(self.settle * rng.uniform(0.8, 1.8))
            else:
                self.stop.wait(self.settle * rng.uniform(2, 4))

    def run(self, seconds):
        self.target_files = len(self.model.files)
        self.started = time.monotonic()
        threads = [threading.Thread(target=self.run_small, name="churn-small"),
                   threading.Thread(target=self.run_large, name="churn-large")]
        if self.between_ops:
            threads = threads[:1]  # the self-test's stand-in cannot copy a file that is being written
        for t in threads:
            t.start()
        self.stop.wait(seconds)
        self.stop.set()
        for t in threads:
            t.join()


# ---------------------------------------------------------------------------------------------
# Verification

RSYNC = ["rsync", "-a", "--omit-dir-times", "--prune-empty-dirs", "--delete", "--dry-run",
         "--itemize-changes", "--exclude=/.vellowen"]


def rsync_differences(src_root, mirror, checksum):
    """The itemized lines for every source -> its mirror folder. Empty folders are not mirrored, so
    a mirror folder rsync would delete while the source has that folder is no difference."""
    lines = []
    for source in SOURCES:
        src, dst = os.path.join(src_root, source), os.path.join(mirror, source)
        if not os.path.isdir(dst):
            lines.append(f"missing mirror folder {dst}")
            continue
        cmd = RSYNC + (["--checksum"] if checksum else []) + [src + "/", dst + "/"]
        run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
        if run.returncode != 0:
            lines.append(f"{' '.join(cmd)} failed ({run.returncode}): {run.stderr.strip()}")
            continue
        for line in run.stdout.splitlines():
            if line.startswith("*deleting ") and line.endswith("/"):
                if os.path.isdir(os.path.join(src, line[len("*deleting "):].strip())):
                    continue
            lines.append(f"{source}: {line}")
    for name in sorted(os.listdir(mirror)):
        if name not in SOURCES and name != CONTROL:
            lines.append(f"unexpected entry at the top of the mirror: {name}")
    return lines


class Verdict:
    def __init__(self):
        self.failures = collections.OrderedDict()   # check -> [details]
        self.counts = collections.Counter()
        self.notes = []

    def fail(self, check, detail):
        self.failures.setdefault(check, []).append(detail)

    def ok(self):
        return not self.failures


def stood_at(history, rel, fid, gen):
    """Whether the content (fid, gen) belongs at rel: it stood there, or it stood elsewhere as a
    content of a file that was later renamed or moved to rel (its history follows it)."""
    if (fid, gen) in history.get(rel, ()):
        return True
    if all(f != fid for f, _ in history.get(rel, ())):
        return False
    return any((fid, gen) in ids for ids in history.values())


def alive_elsewhere(model, rel, fid):
    """Whether the file that stood at rel lives on in the source under another name."""
    return any(v[0] == fid for other, v in model.files.items() if other != rel)


def check_store(store, history, verdict, label, counter):
    """Every file below store (a versions or deleted folder) is a whole content that once stood at
    its path (or at a path its file was renamed from), under a stamped name. Returns
    {rel: [(name, fid, gen)]}."""
    found = collections.defaultdict(list)
    if not os.path.isdir(store):
        return found
    for entry in walk_files(store):
        rel, name = entry.rsplit("/", 1) if "/" in entry else ("", entry)
        stem, ext = os.path.splitext(name)
        want_ext = os.path.splitext(rel.rsplit("/", 1)[-1])[1]
        if not STAMP.match(stem) or ext != want_ext:
            verdict.fail(f"{label}: name not in the stamped form", f"{store}/{entry}")
        try:
            fid, gen = identify_file(os.path.join(store, entry))
        except NotWhole as e:
            verdict.fail(f"{label}: not a whole content (a mix or a damage)", f"{store}/{entry}: {e}")
            continue
        verdict.counts[counter] += 1
        if not stood_at(history, rel, fid, gen):
            verdict.fail(f"{label}: a content that never stood at its path",
                         f"{store}/{entry}: fid {fid} gen {gen}, never at {rel}")
            continue
        found[rel].append((name, fid, gen))
    return found


def verify(src_root, mirror, model, initial, verdict):
    """Checks the finished mirror against the source and the churn's record; fills verdict."""
    # The source is what the model says (a fault of this program, not of the engine, otherwise).
    actual = walk_files(src_root)
    if set(actual) != set(model.files):
        extra, gone = sorted(set(actual) - set(model.files)), sorted(set(model.files) - set(actual))
        verdict.fail("soak itself: source differs from the churn's record", f"extra {extra[:10]} missing {gone[:10]}")
    for rel in actual:
        try:
            ident = identify_file(os.path.join(src_root, rel))
        except NotWhole as e:
            verdict.fail("soak itself: source file not whole", f"{rel}: {e}")
            continue
        if rel in model.files and tuple(model.files[rel][:2]) != ident:
            verdict.fail("soak itself: source differs from the churn's record", f"{rel}: {ident} != {model.files[rel][:2]}")

    # The mirror equals the source (rsync, content compared).
    for line in rsync_differences(src_root, mirror, checksum=True):
        verdict.fail("mirror differs from the source (rsync)", line)

    # Every mirror file is whole.
    for rel in walk_files(mirror, skip_top=(CONTROL,)):
        try:
            identify_file(os.path.join(mirror, rel))
            verdict.counts["mirror files checked"] += 1
        except NotWhole as e:
            verdict.fail("mirror: file not whole (a mix or a damage)", f"{mirror}/{rel}: {e}")

    control = os.path.join(mirror, CONTROL)
    history = model.history
    versions = check_store(os.path.join(control, "versions"), history, verdict, "version", "versions checked")
    deleted = check_store(os.path.join(control, "deleted"), history, verdict, "quarantine", "quarantined files checked")

    # Every file of the initial tree whose path is gone from the source is held in the quarantine,
    # unless the file lives on under another name (renamed or moved: the mirror follows it there);
    # a file renamed and then deleted is held under the last name it had, and one renamed and then
    # replaced by another file renamed over it is kept as a version there.
    paths_of = collections.defaultdict(set)
    for rel, ids in history.items():
        for fid, _ in ids:
            paths_of[fid].add(rel)
    for rel in sorted(initial):
        if rel in model.files:
            continue
        if alive_elsewhere(model, rel, initial[rel][0]):
            verdict.counts["initial files renamed or moved"] += 1
            continue
        verdict.counts["initial files gone from the source"] += 1
        fid = initial[rel][0]
        if any(deleted.get(p) or any(f == fid for _, f, _ in versions.get(p, ())) for p in paths_of[fid] | {rel}):
            verdict.counts["initial files gone and found in the quarantine"] += 1
        else:
            verdict.fail("quarantine: a file of the initial tree is missing",
                         f"{rel} (in the first full pass, gone from the source, nothing under "
                         f"{control}/deleted/{rel}/)")

    # Nothing left in flight.
    tmp = os.path.join(control, "tmp")
    for rel in walk_files(tmp) if os.path.isdir(tmp) else []:
        verdict.fail("control folder: a copy left in tmp", f"{tmp}/{rel}")

    # Listing a file's versions by name is meant to give its history: a note, not a failure.
    inversions = []
    for rel, items in versions.items():
        last = {}
        for name, fid, gen in sorted(items):
            if fid in last and gen < last[fid][1]:
                inversions.append(f"{rel}: {last[fid][0]} (gen {last[fid][1]}) sorts before {name} (gen {gen})")
            last[fid] = (name, gen)
    if inversions:
        verdict.notes.append(f"{len(inversions)} version folder(s) whose name order is not their history order, "
                             f"e.g. {inversions[0]}")
    verdict.counts["paths with versions"] = len(versions)
    verdict.counts["most versions of one path"] = max((len(v) for v in versions.values()), default=0)


def print_summary(verdict, header_lines):
    print()
    print("=" * 72)
    for line in header_lines:
        print(line)
    for name, value in verdict.counts.items():
        print(f"  {name + ':':48} {value}")
    for note in verdict.notes:
        print(f"  note: {note}")
    if verdict.ok():
        print("PASS")
    else:
        print("FAIL")
        for check, details in verdict.failures.items():
            print(f"  - {check}: {len(details)}")
            for d in details[:25]:
                print(f"      {d}")
            if len(details) > 25:
                print(f"      ... and {len(details) - 25} more")
    print("=" * 72)


# ---------------------------------------------------------------------------------------------
# Driving `vellowen watch`

PASS_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*): (full|targeted) pass( failed)?: (.*)$")
COUNTERS = re.compile(r"copied (\d+)  deleted (\d+)  skipped (\d+)  deferred (\d+)  errors (\d+)  in ([\d.]+)s")


class Watch:
    """A running `vellowen watch`, its lines read by a thread into a queue and a log file."""

    def __init__(self, binary, env, log_path, err_path, extra_args=()):
        self.log = open(log_path, "w", encoding="utf-8")
        self.err = open(err_path, "w", encoding="utf-8")
        self.proc = subprocess.Popen([binary, "watch", *extra_args], stdout=subprocess.PIPE, stderr=self.err,
                                     env=env, stdin=subprocess.DEVNULL)
        self.lines = queue.Queue()
        self.all = []
        self.passes = collections.Counter()
        self.sums = collections.Counter()
        self.failed = []
        self.problems = collections.Counter()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            stamp = time.monotonic()
            self.log.write(line + "\n")
            self.log.flush()
            self.all.append(line)
            m = PASS_LINE.match(line)
            if m:
                kind, failed, rest = m.group(3), m.group(4), m.group(5)
                c = COUNTERS.match(rest)
                if failed or not c:
                    self.failed.append(line)
                else:
                    self.passes[kind] += 1
                    for key, value in zip(("copied", "deleted", "skipped", "deferred", "errors"), c.groups()):
                        self.sums[key] += int(value)
            elif line.startswith("  ! "):
                self.problems[line[4:]] += 1
            self.lines.put((stamp, line))
        self.lines.put((time.monotonic(), None))

    def wait_for(self, predicate, timeout, what):
        """The next unread line for which predicate holds (lines before it are passed over); raises
        with a clear message when the deadline passes or the program ends first."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SoakError(f"no {what} within {timeout:.0f} s; last lines: {self.all[-5:]}")
            try:
                _, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise SoakError(f"vellowen watch ended (status {self.proc.wait()}) before {what}; "
                                f"last lines: {self.all[-5:]}")
            if predicate(line):
                return line

    def stop(self, timeout):
        """SIGTERM, then its exit status (None when it did not end within timeout: then killed)."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        self.reader.join(timeout=10)
        self.log.close()
        self.err.close()
        return status


class SoakError(Exception):
    pass


def app_env(home):
    env = dict(os.environ)
    env.update(HOME=home, APPDATA=os.path.join(home, "roaming"), LOCALAPPDATA=os.path.join(home, "local"))
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("XDG_STATE_HOME", None)
    return env


def write_config(home, src_root, mirror, settle, keep):
    folder = os.path.join(home, "roaming", "Vellowen")
    os.makedirs(folder, exist_ok=True)
    job = {"id": "soak", "name": JOB_NAME, "sources": [os.path.join(src_root, s) for s in SOURCES],
           "destination": mirror, "versions": {"keep": keep, "max_age_days": 0},
           "deleted_retention_days": 30, "settle_seconds": settle, "mirror_deletes": True}
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "start_with_windows": False, "check_for_updates": False, "jobs": [job]}, f, indent=2)


def save_journal(work, model, initial, churn):
    with open(os.path.join(work, "journal.json"), "w", encoding="utf-8") as f:
        json.dump({"initial": initial, "ops": churn.ops if churn else {}, **model.to_json()}, f)


# ---------------------------------------------------------------------------------------------
# The flaky source (--flaky): the job's source is a FUSE mount (scripts/flaky_fs.py) that fails a
# fraction of the reads of watch's process, and a sampler checks that the job is never called
# backed up over a file the mirror lacks.

FLAKY_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flaky_fs.py")
DEBIAN_PYTHON = "/usr/bin/python3"   # the interpreter Debian's python3-fusepy is installed for
JOB_ID = "soak"
ALL_DONE = ("idle", "Everything is backed up.")
HEADER = re.compile(rb"^" + re.escape(MAGIC.encode()) + rb" fid=(\d+) gen=(\d+) size=(\d+) ")


def write_json(path, value):
    tmp = path + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path)


class FlakyMount:
    """scripts/flaky_fs.py serving the backing folder at the mount point, and its control."""

    def __init__(self, backing, mount, work, seed):
        self.mount = mount
        self.control = os.path.join(work, "flaky-control.json")
        self.stats_path = os.path.join(work, "flaky-stats.json")
        self.seed = seed
        self.generation = 0
        self.proc = None
        self.set(0.0, [])
        self.log = open(os.path.join(work, "flaky-fs.log"), "w", encoding="utf-8")
        self.proc = subprocess.Popen([DEBIAN_PYTHON, FLAKY_FS, backing, mount, "--control", self.control,
                                      "--stats", self.stats_path], stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.ismount(mount):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                with open(os.path.join(work, "flaky-fs.log"), encoding="utf-8", errors="replace") as f:
                    raise SoakError(f"the flaky file system did not mount at {mount}: {f.read()[-800:]}")
            time.sleep(0.05)
        self.wait_applied()

    def set(self, rate, pids, spells=None):
        """Faults at this rate for calls of these processes, in bad spells when spells is given
        ([calm, bad] seconds, calm first), in effect when this returns."""
        self.generation += 1
        write_json(self.control, {"generation": self.generation, "rate": rate, "pids": pids,
                                  "seed": self.seed * 31 + self.generation, "spells": spells})
        if self.proc:
            self.wait_applied()

    def wait_applied(self):
        deadline = time.monotonic() + 20
        while self.stats().get("generation") != self.generation:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SoakError(f"the flaky file system did not take up control generation {self.generation}")
            time.sleep(0.02)

    def stats(self):
        try:
            with open(self.stats_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def close(self):
        """Takes the mount down; a file system that does not end is detached and killed."""
        if self.proc is None:
            return
        if os.path.ismount(self.mount):
            subprocess.run(["fusermount", "-u", self.mount], capture_output=True)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            subprocess.run(["umount", "-l", self.mount], capture_output=True)
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        self.log.close()


class Snapshot:
    """The job's state, files and problems as one read transaction of the state database saw them."""

    def __init__(self, db_path):
        self.at = time.monotonic()
        uri = "file:" + urllib.parse.quote(db_path) + "?mode=ro"
        con = sqlite3.connect(uri, uri=True, isolation_level=None, timeout=30)
        try:
            con.execute("BEGIN")
            row = con.execute("SELECT status, message FROM job_state WHERE job_id=?", (JOB_ID,)).fetchone()
            self.state = tuple(row) if row else None
            self.rows = {rel: (status, size) for rel, status, size in
                         con.execute("SELECT rel_path, status, size FROM files WHERE job_id=?", (JOB_ID,))}
            self.problems = [tuple(p) for p in
                             con.execute("SELECT kind, message FROM problems WHERE job_id=?", (JOB_ID,))]
            con.execute("COMMIT")
        finally:
            con.close()

    def backed_up(self):
        return self.state == ALL_DONE


class Sampler:
    """Every PERIOD seconds while watch runs: one snapshot of the state database; whenever it says
    "Everything is backed up.", every file row of the job must be "ok" with its mirror file there at
    the row's size, and every file the churn has left alone for quiet_window seconds must stand in
    the mirror as it stands in the source. Every STATUS_EVERY samples `vellowen status` is asked
    too, and when it prints that sentence its own lines must show no work and no error, and a
    snapshot right after must pass the same checks.

    The mirror is looked at after the snapshot was read, so the engine may have moved on in
    between: a finding is counted only when a second snapshot, read after the mirror was looked at,
    still says backed up with the same row (and the churn still has not touched the file);
    otherwise it is counted as dismissed."""

    PERIOD = 0.5
    STATUS_EVERY = 10

    def __init__(self, db_path, mirror, model, quiet_window, status_cmd, env, faults_served=lambda: 0):
        self.db_path, self.mirror, self.model = db_path, mirror, model
        self.faults_served = faults_served   # how many calls the flaky source has failed so far
        self.quiet_window, self.status_cmd, self.env = quiet_window, status_cmd, env
        self.counts = collections.Counter()
        self.backed_up_by_phase = collections.Counter()
        self.states = collections.Counter()
        self.problems = collections.Counter()     # (kind, message) -> samples that showed it
        self.violations = collections.OrderedDict()  # check -> [examples]
        self.violation_count = collections.Counter()
        self.dismissed = collections.Counter()
        self.stop = threading.Event()
        self.t0 = time.monotonic()
        self.phase = "churn"    # named by the driver; the "backed up" samples are counted per phase
        self.last_state = None
        self.last_error = None
        self.thread = threading.Thread(target=self._run, name="sampler", daemon=True)

    def start(self):
        self.thread.start()

    def finish(self):
        self.stop.set()
        self.thread.join()

    def _run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            try:
                self.sample(n)
                if n % self.STATUS_EVERY == 0:
                    self.sample_status(n)
            except (sqlite3.Error, OSError, subprocess.SubprocessError) as e:
                self.counts["samples that could not be read"] += 1
                self.last_error = f"{type(e).__name__}: {e}"
            self.stop.wait(self.PERIOD)

    # -- what the mirror holds --

    def _mirror_size(self, rel):
        try:
            return os.stat(os.path.join(self.mirror, rel)).st_size
        except (FileNotFoundError, NotADirectoryError):
            return None

    def _mirror_content(self, rel):
        """(fid, gen) of the whole content the mirror holds at rel, or why there is none."""
        path = os.path.join(self.mirror, rel)
        try:
            with open(path, "rb") as f:
                head = f.read(4096)
                size = os.fstat(f.fileno()).st_size
        except (FileNotFoundError, NotADirectoryError):
            return "missing from the mirror"
        m = HEADER.match(head)
        end = head.find(b"\n")
        if not m or end < 0:
            return f"not a soak file ({size} bytes)"
        if size != end + 1 + int(m.group(3)):
            return f"fid {m.group(1).decode()} gen {m.group(2).decode()} cut short ({size} bytes)"
        return int(m.group(1)), int(m.group(2))

    def _quiet_files(self, since):
        with self.model.lock:
            return [(rel, v[0], v[1]) for rel, v in self.model.files.items()
                    if self.model.touched.get(rel, 0.0) < since]

    def _still_quiet(self, rel, fid, gen, since):
        with self.model.lock:
            return self.model.files.get(rel, [None, None])[:2] == [fid, gen] and \
                self.model.touched.get(rel, 0.0) < since

    # -- the checks --

    def check(self, snap, label):
        """Checks a snapshot that says backed up; returns how many findings it confirmed."""
        since = snap.at - self.quiet_window
        candidates = []   # (check, rel, detail, how to confirm: None = the snapshot alone proves it)
        for rel, (status, size) in snap.rows.items():
            if status != "ok":
                candidates.append(("a file row not 'ok'", rel, f"status {status!r}", None))
                continue
            got = self._mirror_size(rel)
            if got != size:
                candidates.append(("a row 'ok' whose mirror file is missing or of another size", rel,
                                   f"row size {size}, mirror {'missing' if got is None else f'{got} bytes'}",
                                   ("row", status, size)))
        for rel, fid, gen in self._quiet_files(since):
            got = self._mirror_content(rel)
            if got != (fid, gen):
                shown = got if isinstance(got, str) else f"holds fid {got[0]} gen {got[1]}"
                candidates.append((f"a source file unchanged for {self.quiet_window:g} s not in the mirror as it is",
                                   rel, f"source fid {fid} gen {gen}, mirror {shown}", ("quiet", fid, gen)))
        if not candidates:
            return 0
        again = Snapshot(self.db_path) if any(c[3] for c in candidates) else None
        confirmed = 0
        for check, rel, detail, confirm in candidates:
            if confirm is not None:
                if not again.backed_up():
                    self.dismissed[check] += 1
                    continue
                if confirm[0] == "row":
                    still = again.rows.get(rel) == confirm[1:] and self._mirror_size(rel) != confirm[2]
                else:
                    still = self._still_quiet(rel, confirm[1], confirm[2], since) and \
                        self._mirror_content(rel) != confirm[1:]
                if not still:
                    self.dismissed[check] += 1
                    continue
            confirmed += 1
            self.violation_count[check] += 1
            examples = self.violations.setdefault(check, [])
            if len(examples) < 25:
                examples.append(f"{label} at {snap.at - self.t0:.1f} s (state {snap.state[0]} \u2014 "
                                f"{snap.state[1]}; {len(snap.rows)} rows, {len(snap.problems)} problems): "
                                f"{rel}: {detail}")
        return confirmed

    def sample(self, n):
        snap = Snapshot(self.db_path)
        self.last_state = snap.state
        self.counts["samples"] += 1
        self.states[snap.state[0] if snap.state else "(no state)"] += 1
        for problem in set(snap.problems):
            self.problems[problem] += 1
        if snap.backed_up():
            self.counts["samples saying backed up"] += 1
            self.backed_up_by_phase[self.phase] += 1
            if self.faults_served():
                self.counts["samples saying backed up after faults were served"] += 1
            if self.check(snap, f"sample {n}"):
                self.counts["samples saying backed up over a missing or stale file"] += 1

    def sample_status(self, n):
        run = subprocess.run(self.status_cmd, env=self.env, capture_output=True, text=True, errors="replace",
                             stdin=subprocess.DEVNULL, timeout=120)
        self.counts["status runs"] += 1
        lines = run.stdout.splitlines()
        if run.returncode != 0 or not lines:
            self.counts["status runs that failed"] += 1
            return
        if lines[0] != f"{JOB_NAME}: {ALL_DONE[0]} \u2014 {ALL_DONE[1]}":
            return
        self.counts["status runs saying backed up"] += 1
        label = f"status after sample {n}"
        tally = next((re.search(r"([\d,]+) outstanding, ([\d,]+) errors", l) for l in lines[2:3]), None)
        shouted = [l.strip() for l in lines[1:] if l.lstrip().startswith("!")]
        if not tally or tally.group(1) != "0" or tally.group(2) != "0" or shouted:
            check = "status printed backed up beside outstanding work or errors"
            self.violation_count[check] += 1
            examples = self.violations.setdefault(check, [])
            if len(examples) < 25:
                examples.append(f"{label}: {' | '.join(lines)}")
        snap = Snapshot(self.db_path)
        if not snap.backed_up():
            self.counts["status runs saying backed up, state moved on before the files were read"] += 1
            return
        self.check(snap, label)

    def summary(self):
        lines = [f"  {k + ':':48} {v}" for k, v in self.counts.items()]
        lines.append("  samples saying backed up by phase: "
                     + (", ".join(f"{k} {v}" for k, v in self.backed_up_by_phase.items()) or "none"))
        lines.append("  states seen: " + ", ".join(f"{k} {v}" for k, v in self.states.most_common()))
        lines.append(f"  problems seen: {len(self.problems)} distinct"
                     + (", e.g.:" if self.problems else ""))
        by_kind = collections.Counter(kind for kind, _ in self.problems)
        if by_kind:
            lines.append("    by kind: " + ", ".join(f"{k} {v}" for k, v in by_kind.most_common()))
        for (kind, message), n in self.problems.most_common(5):
            lines.append(f"    {kind}: {message[:150]} (in {n} samples)")
        lines.append(f"  violations: {sum(self.violation_count.values())}")
        for check, n in self.violation_count.items():
            lines.append(f"    {n} x {check}")
        if self.dismissed:
            lines.append("  dismissed on a second look (the engine had moved on): "
                         + ", ".join(f"{v} x {k}" for k, v in self.dismissed.items()))
        return lines


def cmd_soak(args):
    seed = args.seed if args.seed is not None else random.randrange(1, 1 << 31)
    work = os.path.abspath(args.work)
    src_root, mirror, home = (os.path.join(work, n) for n in ("src", "backup", "home"))
    # With a flaky source the files live in a backing folder and the job's source is the mount over
    # it: the churn writes through the mount (inotify on it sees only what passes through it), and
    # the verifier reads the backing folder.
    backing = os.path.join(work, "backing") if args.flaky else src_root
    print(f"soak: seed {seed}, {args.seconds:.0f} s of churn, {args.files} files, work folder {work}"
          + (f", flaky source failing {args.fault_rate:.1%} of watch's reads" if args.flaky else ""), flush=True)
    print(f"soak: rerun with: scripts/soak --seconds {args.seconds:g} --seed {seed} --files {args.files} "
          f"--large-mib {','.join(map(str, args.large_mib))} --settle {args.settle:g} --keep {args.keep} --gap {args.gap:g}"
          + (f" --flaky --fault-rate {args.fault_rate:g} --spells {','.join(f'{x:g}' for x in args.spells or [0])} "
             f"--bursts {','.join(f'{x:g}' for x in args.bursts or [0])} "
             f"--tail {args.tail:g} --recover-timeout {args.recover_timeout:g} --quiet-window {args.quiet_window:g}"
             if args.flaky else ""),
          flush=True)

    model = Model(backing)
    os.makedirs(backing)
    generate(model, random.Random(seed), args.files, args.large_mib)
    initial = {rel: list(v) for rel, v in model.files.items()}
    flaky = None
    try:
        if args.flaky:
            os.makedirs(src_root)
            try:
                flaky = FlakyMount(backing, src_root, work, seed)
            except SoakError as e:
                print(f"FAIL\n  - flaky source: {e}")
                return 1
            model.root = src_root
        write_config(home, src_root, mirror, args.settle, args.keep)
        return soak_with(args, seed, work, backing, mirror, home, model, initial, flaky)
    finally:
        if flaky:
            flaky.close()


def soak_with(args, seed, work, src_root, mirror, home, model, initial, flaky):
    """The soak proper, the job's config written; src_root is where the source's files are read
    back for the checks (the backing folder of a flaky source)."""
    verdict = Verdict()
    watch = Watch(args.bin, app_env(home), os.path.join(work, "watch.log"), os.path.join(work, "watch.err"))
    churn = None
    sampler = None
    status = "not stopped"
    header = [f"soak of vellowen watch: seed {seed}, {args.seconds:.0f} s, {args.files} small files, "
              f"large files {args.large_mib} MiB, settle {args.settle} s"]
    if flaky:
        header.append(f"  flaky source: {args.fault_rate:.1%} of watch's getattr, readdir, open and read calls fail "
                      f"with EIO" + (f" in bad spells ({args.spells[0]:g} s calm, {args.spells[1]:g} s bad)"
                                     if args.spells else "") + f"; {args.tail:g} s more after the churn")
        if args.bursts:
            header.append(f"  changes in bursts: {args.bursts[0]:g} s of changes, {args.bursts[1]:g} s of pause")
    try:
        if flaky:
            flaky.set(0.0, [watch.proc.pid])   # counted, not failed, until the first full pass is done
        first = watch.wait_for(lambda l: l.startswith("Watching "), args.start_timeout, "'Watching' line")
        if first != f"Watching 1 backup(s): {JOB_NAME}. Stop with Ctrl+C.":
            verdict.fail("watch: first line", repr(first))
        t0 = time.monotonic()
        line = watch.wait_for(lambda l: PASS_LINE.match(l) and " full pass" in l, args.start_timeout,
                              "line for the first full pass")
        print(f"soak: first full pass after {time.monotonic() - t0:.1f} s: {line}", flush=True)
        if watch.failed:
            raise SoakError(f"the first full pass failed: {watch.failed}")
        for diff in rsync_differences(src_root, mirror, checksum=False):
            verdict.fail("first full pass: mirror differs from the source", diff)

        if flaky:
            flaky.set(args.fault_rate, [watch.proc.pid], args.spells)
            sampler = Sampler(os.path.join(home, "local", "Vellowen", "state.db"), mirror, model, args.quiet_window,
                              [args.bin, "status"], app_env(home),
                              lambda: sum(flaky.stats().get("failed", {}).values()))
            sampler.start()
        churn = Churn(model, seed, args.settle, args.gap)
        churn.in_flight = os.path.join(mirror, CONTROL, "tmp")
        if flaky:
            churn.bursts = args.bursts
        print(f"soak: churning for {args.seconds:.0f} s ...", flush=True)
        churn_thread = threading.Thread(target=churn.run, args=(args.seconds,))
        churn_thread.start()
        while churn_thread.is_alive():
            churn_thread.join(timeout=1)
            if watch.proc.poll() is not None:
                churn.stop.set()
                churn_thread.join()
                raise SoakError(f"vellowen watch ended (status {watch.proc.returncode}) during the churn; "
                                f"last lines: {watch.all[-5:]}")
        for e in churn.errors:
            verdict.fail("soak itself: churn failed", e)
        if flaky:
            # The source goes on failing with nothing changing, so the engine settles with faults
            # about; then faults are switched off. Files the faults kept from the mirror wait for
            # the retry pass (a minute and more away): run-once below makes the final pass.
            print(f"soak: {sum(churn.ops.values())} operations; {args.tail:g} s more with faults ...", flush=True)
            sampler.phase = "after the churn, faults on"
            end = time.monotonic() + args.tail
            while time.monotonic() < end and watch.proc.poll() is None:
                time.sleep(0.2)
            # Faults off: the job must come back to backed up by itself (its retry pass, a minute
            # or more after a pass met problems), and be right when it says so.
            flaky.set(0.0, [watch.proc.pid])
            sampler.phase = "faults off"
            t1 = time.monotonic()
            while sampler.last_state != ALL_DONE and time.monotonic() - t1 < args.recover_timeout \
                    and watch.proc.poll() is None:
                time.sleep(0.2)
            if sampler.last_state == ALL_DONE:
                header.append(f"  backed up again {time.monotonic() - t1:.1f} s after the faults went off")
                time.sleep(4 * Sampler.PERIOD)
            else:
                header.append(f"  not backed up again within {args.recover_timeout:g} s after the faults went off "
                              f"(state {sampler.last_state}); run-once makes the last pass")
            sampler.finish()
            if watch.proc.poll() is not None:
                raise SoakError(f"vellowen watch ended (status {watch.proc.returncode}) after the churn; "
                                f"last lines: {watch.all[-5:]}")
        else:
            print(f"soak: {sum(churn.ops.values())} operations; waiting for watch to catch up ...", flush=True)
            # Watch alone must bring the mirror to the source once the changes stop.
            t1, diffs = time.monotonic(), ["not looked yet"]
            while time.monotonic() - t1 < args.catch_up_timeout:
                diffs = rsync_differences(src_root, mirror, checksum=False)
                if not diffs:
                    break
                time.sleep(1)
            if diffs:
                for d in diffs:
                    verdict.fail(f"watch did not catch up within {args.catch_up_timeout:.0f} s after the churn stopped", d)
                header.append("  watch caught up: NO")
            else:
                header.append(f"  watch caught up {time.monotonic() - t1:.1f} s after the churn stopped")
    except SoakError as e:
        verdict.fail("watch", str(e))
    finally:
        if churn:
            churn.stop.set()
        if sampler:
            sampler.finish()
        if flaky and flaky.proc:
            flaky.set(0.0, [])
        if watch.proc.poll() is None:
            status = watch.stop(args.stop_timeout)
        else:
            status = watch.proc.returncode
            watch.reader.join(timeout=10)
        save_journal(work, model, initial, churn)

    if status != 0:
        verdict.fail("watch: exit status after SIGTERM", f"{status} (None: did not end within "
                     f"{args.stop_timeout:.0f} s and was killed); stderr in {work}/watch.err")
    for expected in ("Stopping…", "Stopped."):
        if expected not in watch.all:
            verdict.fail("watch: stop lines", f"no line {expected!r}; last lines: {watch.all[-3:]}")
    with open(os.path.join(work, "watch.err"), encoding="utf-8", errors="replace") as f:
        err = f.read().strip()
    if err:
        verdict.notes.append(f"watch wrote to stderr: {err[:600]}")
    for line in watch.failed:
        verdict.fail("watch: a pass failed", line)

    once = subprocess.run([args.bin, "run-once", "--job", JOB_NAME], env=app_env(home), capture_output=True,
                          text=True, errors="replace", stdin=subprocess.DEVNULL)
    counters = COUNTERS.search(once.stdout)
    once_line = counters.group(0) if counters else "(no counter line)"
    if once.returncode != 0 or not counters:
        verdict.fail("run-once after watch", f"status {once.returncode}: {once.stdout[-800:]} {once.stderr[-800:]}")
    with open(os.path.join(work, "run-once.log"), "w", encoding="utf-8") as f:
        f.write(once.stdout + once.stderr)

    verify(src_root, mirror, model, initial, verdict)

    ops = churn.ops if churn else collections.Counter()
    header.append(f"  operations: {sum(ops.values())} ("
                  + ", ".join(f"{k} {v}" for k, v in sorted(ops.items(), key=lambda kv: -kv[1])) + ")")
    header.append(f"  watch passes: full {watch.passes['full']}, targeted {watch.passes['targeted']}; "
                  + "  ".join(f"{k} {watch.sums[k]}" for k in ("copied", "deleted", "skipped", "deferred", "errors")))
    if watch.problems:
        header.append(f"  watch problem lines: {sum(watch.problems.values())}, e.g.:")
        for text, n in watch.problems.most_common(8):
            header.append(f"    {n} x {text[:160]}")
    header.append(f"  run-once after watch: {once_line}")
    header.append(f"  watch exit status: {status}")
    if flaky:
        stats = flaky.stats()
        seen, failed = stats.get("seen", {}), stats.get("failed", {})
        header.append("  faults served to watch: " + ", ".join(f"{op} {failed.get(op, 0)} of {seen.get(op, 0)}"
                                                             for op in ("getattr", "readdir", "open", "read")))
        if not sum(failed.values()):
            verdict.fail("flaky source", "no call of watch's failed: the faults never reached the engine")
    if sampler:
        header.extend(sampler.summary())
        for check, examples in sampler.violations.items():
            for example in examples:
                verdict.fail(f"said backed up: {check}", example)
        if not sampler.counts["samples saying backed up"]:
            verdict.fail("sampler", "no sample found the job backed up, so nothing was checked")
        if sampler.counts["samples that could not be read"]:
            verdict.notes.append(f"{sampler.counts['samples that could not be read']} samples could not be read, "
                                 f"the last: {sampler.last_error}")
    print_summary(verdict, header)
    if not verdict.ok():
        print(f"seed {seed}; the work folder is kept: {work} (watch.log, watch.err, run-once.log, journal.json)")
    return 0 if verdict.ok() else 1


# ---------------------------------------------------------------------------------------------
# Self-test: the churn and the verifier, with a stand-in for the engine

def local_stamp():
    return time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime())


def stamped(store, rel):
    folder = os.path.join(store, rel)
    ext = os.path.splitext(rel.rsplit("/", 1)[-1])[1]
    os.makedirs(folder, exist_ok=True)
    for n in range(1000):
        stamp = local_stamp()
        path = os.path.join(folder, (stamp if n == 0 else f"{stamp}-{n}") + ext)
        if not os.path.lexists(path):
            return path
    raise RuntimeError("no free stamped name")


class StandIn:
    """Keeps a mirror in the engine's layout between churn operations: changed files are copied whole
    after their former copy is linked into versions/, vanished ones are moved into deleted/."""

    EXCLUDED = re.compile(r"\.tmp$")

    def __init__(self, src_root, mirror, keep):
        self.src_root, self.mirror, self.keep = src_root, mirror, keep
        self.control = os.path.join(mirror, CONTROL)

    def sync(self):
        src = {rel for rel in walk_files(self.src_root) if not self.EXCLUDED.search(rel)}
        have = set(walk_files(self.mirror, skip_top=(CONTROL,)))
        for rel in sorted(src):
            s, d = os.path.join(self.src_root, rel), os.path.join(self.mirror, rel)
            if rel in have:
                with open(s, "rb") as a, open(d, "rb") as b:
                    if a.read() == b.read():
                        continue
                os.link(d, stamped(os.path.join(self.control, "versions"), rel))
                self._prune(rel)
            os.makedirs(os.path.dirname(d), exist_ok=True)
            tmp = os.path.join(self.control, "tmp", f"{random.randrange(1 << 64):016x}.part")
            shutil.copy2(s, tmp)
            os.replace(tmp, d)
        for rel in sorted(have - src):
            os.replace(os.path.join(self.mirror, rel), stamped(os.path.join(self.control, "deleted"), rel))
            folder = os.path.dirname(os.path.join(self.mirror, rel))
            while os.path.abspath(folder) != os.path.abspath(self.mirror) and not os.listdir(folder):
                os.rmdir(folder)
                folder = os.path.dirname(folder)

    def _prune(self, rel):
        folder = os.path.join(self.control, "versions", rel)
        names = sorted(os.listdir(folder), key=lambda n: os.stat(os.path.join(folder, n)).st_mtime_ns)
        for name in names[:-self.keep] if len(names) > self.keep else []:
            os.unlink(os.path.join(folder, name))


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def plant(mirror, model, initial, rng):
    """The faults the verifier must catch, each as (check it must report, how to plant, how to undo)."""
    control = os.path.join(mirror, CONTROL)
    versions = [os.path.join(control, "versions", e) for e in walk_files(os.path.join(control, "versions"))]
    # Files of the initial tree deleted under their first name (never renamed), held in the quarantine.
    first_path = {v[0]: r for r, v in initial.items()}
    renamed = {fid for rel, ids in model.history.items() for fid, _ in ids
               if fid in first_path and first_path[fid] != rel}
    deleted_initial = sorted(rel for rel in initial if rel not in model.files and initial[rel][0] not in renamed
                             and os.path.isdir(os.path.join(control, "deleted", rel)))
    mirror_files = [rel for rel in walk_files(mirror, skip_top=(CONTROL,)) if os.path.getsize(os.path.join(mirror, rel)) > 200]
    if not versions or not deleted_initial or not mirror_files:
        raise SystemExit("selftest: the churn left too little to plant faults in; run it longer")
    faults = []

    def backup(path):
        with open(path, "rb") as f:
            data = f.read()
        st = os.stat(path)
        return lambda: (write_bytes(path, data), os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns)))

    # 1. A mirror file with one byte flipped, size and times kept (only a content compare sees it).
    target = os.path.join(mirror, rng.choice(mirror_files))
    def flip(path=target):
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(st.st_size - 7)
            byte = f.read(1)
            f.seek(st.st_size - 7)
            f.write(bytes([byte[0] ^ 0x55]))
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    faults.append(("mirror differs from the source (rsync)", flip, backup(target)))

    # 2. A version cut short.
    version = rng.choice(versions)
    faults.append(("version: not a whole content (a mix or a damage)",
                   lambda p=version: os.truncate(p, os.path.getsize(p) // 2), backup(version)))

    # 3. A version that is whole but holds a content that never stood at its path.
    version_rel = version[len(os.path.join(control, "versions")) + 1:].rsplit("/", 1)[0]
    other = next(rel for rel in sorted(model.files)
                 if not stood_at(model.history, version_rel, *model.files[rel][:2]))
    fid, gen, size = model.files[other]
    faults.append(("version: a content that never stood at its path",
                   lambda: write_bytes(version, content(fid, gen, other, size)), backup(version)))

    # 4. A version mixed of two writes of one file: the head of one, the tail of the next.
    vfid, vgen = identify_file(version)
    mixed = content(vfid, vgen, version_rel, 4000)[:2000] + content(vfid, vgen + 1, version_rel, 4000)[2000:]
    faults.append(("version: not a whole content (a mix or a damage)",
                   lambda: write_bytes(version, mixed), backup(version)))

    # 5. The quarantine loses a deleted file of the initial tree.
    gone = rng.choice(deleted_initial)
    held = os.path.join(control, "deleted", gone)
    aside = os.path.join(mirror, "..", "aside")
    faults.append(("quarantine: a file of the initial tree is missing",
                   lambda: shutil.move(held, aside), lambda: shutil.move(aside, held)))

    # 6. A file in the mirror the source does not have.
    stray = os.path.join(mirror, SOURCES[0], "stray.txt")
    faults.append(("mirror differs from the source (rsync)",
                   lambda: write_bytes(stray, content(999999, 1, "stray.txt", 10)), lambda: os.unlink(stray)))

    # 7. A copy left in flight.
    part = os.path.join(control, "tmp", "0123456789abcdef0123456789abcdef.part")
    faults.append(("control folder: a copy left in tmp", lambda: write_bytes(part, b"x"), lambda: os.unlink(part)))
    return faults


def selftest_sampler(work):
    """The flaky soak's checks over a small state database and mirror made here: a clean one passes
    and each planted fault is caught. Returns (name, passed) pairs."""
    root = os.path.join(work, "sampler")
    mirror, db = os.path.join(root, "backup"), os.path.join(root, "state.db")
    os.makedirs(mirror)
    con = sqlite3.connect(db)
    con.executescript("""
        CREATE TABLE job_state (job_id TEXT PRIMARY KEY, status TEXT NOT NULL, message TEXT);
        CREATE TABLE files (job_id TEXT NOT NULL, rel_path TEXT NOT NULL, status TEXT NOT NULL, size INTEGER);
        CREATE TABLE problems (job_id TEXT NOT NULL, message TEXT NOT NULL, kind TEXT NOT NULL);""")
    con.execute("INSERT INTO job_state VALUES (?, ?, ?)", (JOB_ID, *ALL_DONE))
    model = Model(os.path.join(root, "src"))   # only its files, their times and its lock are read
    for fid, (rel, size) in enumerate((("Documents/a.txt", 100), ("Documents/sub/b.txt", 5000),
                                        ("Projects/c.txt", 0)), start=1):
        data = content(fid, 1, rel, size)
        os.makedirs(os.path.dirname(os.path.join(mirror, rel)), exist_ok=True)
        write_bytes(os.path.join(mirror, rel), data)
        con.execute("INSERT INTO files VALUES (?, ?, 'ok', ?)", (JOB_ID, rel, len(data)))
        model.files[rel] = [fid, 1, size]
        model.touched[rel] = time.monotonic() - 60
    con.commit()

    def sql(statement, *params):
        return lambda: (con.execute(statement, params), con.commit())

    b = os.path.join(mirror, "Documents/sub/b.txt")
    aside = os.path.join(root, "aside")
    whole = content(2, 1, "Documents/sub/b.txt", 5000)
    cases = [
        ("a row in error", sql("UPDATE files SET status='error' WHERE rel_path='Documents/a.txt'"),
         sql("UPDATE files SET status='ok' WHERE rel_path='Documents/a.txt'"), "a file row not 'ok'"),
        ("a mirror file missing", lambda: os.rename(b, aside), lambda: os.rename(aside, b),
         "a row 'ok' whose mirror file is missing or of another size"),
        ("a mirror file cut short", lambda: write_bytes(b, whole[:3000]), lambda: write_bytes(b, whole),
         "a row 'ok' whose mirror file is missing or of another size"),
        ("a source file rewritten long ago, the mirror holding the old content",
         lambda: model.files["Projects/c.txt"].__setitem__(1, 2), lambda: model.files["Projects/c.txt"].__setitem__(1, 1),
         "a source file unchanged for 10 s not in the mirror as it is"),
    ]
    results = []

    def run():
        sampler = Sampler(db, mirror, model, 10, None, None)
        sampler.check(Snapshot(db), "selftest")
        return sampler.violation_count

    results.append(("sampler: a mirror that has every file passes", not run()))
    for name, do, undo, expected in cases:
        do()
        found = run()
        undo()
        results.append((f"sampler: caught {name}", expected in found))
        print(f"  {'caught' if expected in found else 'MISSED'}: {name}: {dict(found)}")
    # A source file changed a moment ago may not be in the mirror yet: no finding.
    c = model.files["Projects/c.txt"]
    c[1], model.touched["Projects/c.txt"] = 2, time.monotonic()
    results.append(("sampler: a file changed a moment ago is not judged yet", not run()))
    c[1] = 1
    con.close()
    return results


def cmd_selftest(args):
    seed = args.seed if args.seed is not None else random.randrange(1, 1 << 31)
    work = os.path.abspath(args.work)
    src_root, mirror = os.path.join(work, "src"), os.path.join(work, "backup")
    print(f"selftest: seed {seed}, {args.seconds:.0f} s of churn, {args.files} files, work folder {work}", flush=True)
    model = Model(src_root)
    os.makedirs(src_root)
    generate(model, random.Random(seed), args.files, args.large_mib)
    initial = {rel: list(v) for rel, v in model.files.items()}

    # The first full pass: an rsync copy of the sources into the mirror layout.
    for d in ("tmp", "versions", "deleted"):
        os.makedirs(os.path.join(mirror, CONTROL, d))
    for source in SOURCES:
        subprocess.run(["rsync", "-a", "--exclude=*.tmp", f"{src_root}/{source}/", f"{mirror}/{source}/"], check=True)
    standin = StandIn(src_root, mirror, args.keep)
    churn = Churn(model, seed, args.settle, args.gap)
    counter = [0]
    def between_ops():
        counter[0] += 1
        if counter[0] % 5 == 0:
            standin.sync()
    churn.between_ops = between_ops
    churn.run(args.seconds)
    standin.sync()

    results = []
    verdict = Verdict()
    verify(src_root, mirror, model, initial, verdict)
    print_summary(verdict, [f"selftest: clean mirror, {sum(churn.ops.values())} operations: "
                            + ", ".join(f"{k} {v}" for k, v in sorted(churn.ops.items()))])
    results.append(("clean mirror passes", verdict.ok()))

    for expected, do, undo in plant(mirror, model, initial, random.Random(seed)):
        do()
        verdict = Verdict()
        verify(src_root, mirror, model, initial, verdict)
        undo()
        caught = expected in verdict.failures
        results.append((f"planted fault caught: {expected}", caught))
        detail = verdict.failures.get(expected, list(verdict.failures.items()))
        print(f"  {'caught' if caught else 'MISSED'}: {expected}: {detail[:2]}")
    verdict = Verdict()
    verify(src_root, mirror, model, initial, verdict)
    results.append(("mirror passes again after the faults are undone", verdict.ok()))
    results.extend(selftest_sampler(work))

    print()
    for name, good in results:
        print(f"  {'ok  ' if good else 'FAIL'} {name}")
    good = all(ok for _, ok in results)
    print("selftest PASS" if good else f"selftest FAIL (seed {seed}, work folder {work})")
    return 0 if good else 1


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("soak", "selftest"):
        p = sub.add_parser(name)
        p.add_argument("--work", required=True, help="an empty folder for the trees, the config and the logs")
        p.add_argument("--seconds", type=float, default=600 if name == "soak" else 15, help="how long to churn")
        p.add_argument("--seed", type=int, help="the random seed (printed; default: a new one)")
        p.add_argument("--files", type=int, default=3000 if name == "soak" else 400, help="small files in the initial tree")
        p.add_argument("--large-mib", type=lambda s: [int(x) for x in s.split(",") if x],
                       default=[4, 16, 32] if name == "soak" else [2], help="sizes of the large files, comma-separated MiB")
        p.add_argument("--settle", type=float, default=1.0, help="the job's settle time in seconds")
        p.add_argument("--keep", type=int, default=4, help="versions kept per file")
        p.add_argument("--gap", type=float, default=0.1, help="mean pause between churn operations in seconds")
        if name == "soak":
            p.add_argument("--bin", required=True, help="the vellowen program")
            p.add_argument("--start-timeout", type=float, default=900, help="deadline for the first full pass")
            p.add_argument("--catch-up-timeout", type=float, default=180,
                           help="deadline for watch to bring the mirror to the source after the churn")
            p.add_argument("--stop-timeout", type=float, default=60, help="deadline for watch to exit after SIGTERM")
            p.add_argument("--flaky", action="store_true",
                           help="the source is a FUSE mount failing some of watch's reads (scripts/flaky_fs.py); "
                                "a sampler checks the job is never called backed up over a missing file")
            p.add_argument("--fault-rate", type=float, default=0.05,
                           help="with --flaky: the fraction of watch's getattr, readdir, open and read calls that fail")
            p.add_argument("--spells", type=lambda s: [float(x) for x in s.split(",")] if s != "0" else None,
                           default=[45.0, 5.0],
                           help="with --flaky: faults come in bad spells, CALM,BAD seconds (calm first); 0: no calm")
            p.add_argument("--bursts", type=lambda s: [float(x) for x in s.split(",")] if s != "0" else None,
                           default=[2.0, 3.0],
                           help="with --flaky: changes come in bursts, ON,OFF seconds, so that the engine can "
                                "catch up in between; 0: without pauses")
            p.add_argument("--tail", type=float, default=10,
                           help="with --flaky: seconds of faults and sampling after the churn stops")
            p.add_argument("--recover-timeout", type=float, default=120,
                           help="with --flaky: how long, once faults are off, to wait for watch to call the job "
                                "backed up again by itself (a retry pass comes a minute or more after problems)")
            p.add_argument("--quiet-window", type=float, default=10,
                           help="with --flaky: a file the churn left alone this long must be in the mirror as it is "
                                "whenever the job is called backed up")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    return cmd_soak(args) if args.command == "soak" else cmd_selftest(args)


if __name__ == "__main__":
    sys.exit(main())
