/*
 * Simulates a power cut under a file system: calls are passed on to inner_, while a log keeps what
 * is not yet durable. Changes to names go into changes_ with the steps that undo them and the
 * folders whose sync they wait for; changes to data, times and mode go into inodes_ by file
 * identity. Both draw their numbers from seq_, so that a sync settles just what came before it.
 * When the chosen mutating call is reached, cut() undoes whatever is still logged, newest first,
 * and later calls throw. names_mutex_ is taken before mutex_, and enter() before both.
 */
#include "support/power_cut_fs.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::testing {
namespace {

// One spelling per path, so that a folder synced is recognised as the folder a change waits for.
fs::path key(const fs::path& path) {
#ifdef _WIN32
  // Extended-length form, the engine's: the standard library would take its leading "\\?\" apart.
  auto text = winutil::extended(path);
  // A trailing backslash goes, but the one after a drive's colon stays, since "C:" without it
  // names the drive's current folder and not its root.
  if (text.size() > 1 && text.back() == '\\' && text[text.size() - 2] != ':') text.pop_back();
  return to_path(text);
#else
  auto normal = path.lexically_normal();
  // "/a/b/" normalises to itself with an empty file name, so its parent "/a/b" is taken; the root
  // "/" has no relative part and is left as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
#endif
}

// The path goes through key() first, because the parent of "/a/b/" would otherwise be "/a/b"
// instead of "/a", and a sync of "/a" would not settle the change.
fs::path folder_of(const fs::path& path) { return key(path).parent_path(); }

// The path as std::filesystem takes it: the Windows build's library cannot read the status of a path
// in extended-length form, the form the engine names everything in.
fs::path std_path(const fs::path& path) {
#ifdef _WIN32
  return to_path(winutil::plain(to_utf8(path)));
#else
  return path;
#endif
}

}  // namespace

// Files are kept in the stash as hard links, so the folder has to be on the same volume as the
// files under test.
PowerCutFileSystem::PowerCutFileSystem(fs::path stash, FileSystem& inner, Syncs syncs)
    : inner_(inner), stash_(std::move(stash)), syncs_(syncs) {
  fs::create_directories(stash_);
}

// Without a cut the files stay as the calls left them; just the stash links of changes never
// settled are cleared away.
PowerCutFileSystem::~PowerCutFileSystem() {
  for (const auto& change : changes_) drop_stash(change);
}

// Admits a call, or ends it. A call let through raises active_ until leave(), so that cut() can
// wait for it. The call whose number equals cut_at_ is not counted as active, or cut() would wait
// for itself, and it never reaches inner_. The lock is released before cut(), which takes it
// again. Calls made after the cut throw before they are counted.
PowerCutFileSystem::Call PowerCutFileSystem::enter(bool mutating, const fs::path& path) {
  {
    std::lock_guard guard(mutex_);
    if (dead_) die(path);
    if (!mutating || ++calls_ != cut_at_) {
      ++active_;
      return Call(*this);
    }
  }
  cut();
  die(path);
}

void PowerCutFileSystem::leave() {
  std::lock_guard guard(mutex_);
  if (--active_ == 0) idle_.notify_all();
}

// While another exception is unwinding, the call comes from cleanup code, which gets an ordinary
// I/O error instead of PowerCut.
void PowerCutFileSystem::die(const fs::path& path) const {
  if (std::uncaught_exceptions() > 0) throw OsError(EIO, path.string());
  throw PowerCut{};
}

// Asks inner_ directly, so it is neither counted nor refused after the cut, and cut() can use it.
// A link is looked at itself, not followed, because the log is about names.
std::optional<sysio::FileInfo> PowerCutFileSystem::look(const fs::path& path) {
  const auto found = inner_.status(path, false);
  if (!found.exists()) return std::nullopt;
  return found.info;
}

// A second hard link keeps the file's content alive after its name is removed or replaced, without
// copying it. The caller holds mutex_, which guards the counter and the problems. If the link
// cannot be made, the change still goes ahead, but without a step to put the name back.
std::optional<fs::path> PowerCutFileSystem::stash_link(const fs::path& path) {
  auto link = stash_ / std::to_string(++stash_count_);
  std::error_code ec;
  fs::create_hard_link(std_path(path), link, ec);
  if (ec) {
    problems_.push_back("cannot keep " + path.string() + " in the stash: " + ec.message());
    return std::nullopt;
  }
  return link;
}

// The steps are stored in the order that led to the present state and are run backwards by cut().
// The caller holds mutex_.
void PowerCutFileSystem::record(std::set<fs::path> waiting, std::vector<Undo> undo) {
  changes_.push_back({++seq_, std::move(waiting), std::move(undo)});
}

// Finds or starts the entry for a file and adds the name to those it was seen under. Names are not
// taken out when they go stale: cut() checks the identity behind each one before using it.
PowerCutFileSystem::Inode& PowerCutFileSystem::inode(const Id& id, const fs::path& name) {
  auto& file = inodes_[id];
  const auto normal = key(name);
  if (std::find(file.names.begin(), file.names.end(), normal) == file.names.end()) file.names.push_back(normal);
  return file;
}

void PowerCutFileSystem::drop_stash(const Change& change) {
  std::error_code ec;
  for (const auto& step : change.undo)
    if (step.kind == Undo::Kind::restore_link) fs::remove(std_path(step.from), ec);
}

// Undoes one step. What the name holds now is checked first, so that a mismatch ends up in
// problems_ instead of destroying or overwriting another file.
void PowerCutFileSystem::apply(const Undo& step, std::map<fs::path, Id>& removed) {
  std::error_code ec;
  const auto found = look(step.path);
  switch (step.kind) {
    case Undo::Kind::remove:
      // Gone already is fine: a folder may be recorded as created by two calls racing to make it.
      if (!found) return;
      if (Id{found->device, found->inode} != step.id) {
        problems_.push_back(step.path.string() + " holds another file than the one created there");
        return;
      }
      fs::remove_all(std_path(step.path), ec);
      if (!ec) removed.emplace(key(step.path), step.id);
      break;
    case Undo::Kind::restore_link:
      if (found) {
        problems_.push_back("cannot put back " + step.path.string() + ": the name is taken");
        return;
      }
      fs::create_hard_link(std_path(step.from), std_path(step.path), ec);
      break;
    case Undo::Kind::restore_dir:
      if (found) {
        problems_.push_back("cannot put back the folder " + step.path.string() + ": the name is taken");
        return;
      }
      fs::create_directory(std_path(step.path), ec);
      if (!ec) fs::permissions(std_path(step.path), static_cast<fs::perms>(step.mode), ec);
      break;
    case Undo::Kind::move_back: {
      const auto now = look(step.from);
      if (found || !now || Id{now->device, now->inode} != step.id) {
        problems_.push_back("cannot move the folder " + step.from.string() + " back to " + step.path.string());
        return;
      }
      fs::rename(std_path(step.from), std_path(step.path), ec);
      break;
    }
  }
  if (ec) problems_.push_back("cannot undo the change of " + step.path.string() + ": " + ec.message());
}

// Leaves on the disk what a power cut would: first the names are put back, then the files still
// reachable get their durable size, times and mode. A second call does nothing.
void PowerCutFileSystem::cut() {
  std::unique_lock guard(mutex_);
  if (dead_) return;
  dead_ = true;                                        // calls not yet started die at once
  idle_.wait(guard, [this] { return active_ == 0; });  // calls under way finish and are recorded first
  std::map<fs::path, Id> removed;
  // Newest first, as later changes build on earlier ones. After unlinking d/a and removing d, the
  // folder d has to be made again before d/a can be linked into it.
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change)
    for (auto step = change->undo.rbegin(); step != change->undo.rend(); ++step) apply(*step, removed);
  changes_.clear();

  for (const auto& [id, file] : inodes_) {
    // Nothing unsynced is left in this file, so it stays as it is.
    if (!file.kept_size && !file.meta) continue;
    std::optional<fs::path> where;
    std::optional<sysio::FileInfo> now;
    for (const auto& name : file.names) {
#ifdef _WIN32
      // Removed by the cut, though its name may still show while the dying process holds it open.
      if (const auto gone = removed.find(key(name)); gone != removed.end() && gone->second == id) continue;
#endif
      now = look(name);
      if (now && Id{now->device, now->inode} == id) {
        where = name;
        break;
      }
    }
    if (!where) continue;  // no longer reachable: lost with its names
    std::error_code ec;
    if (file.kept_size) {
      // Cutting back needs a writable file, and a read-only one may be waiting here. The added bit
      // does not last: `now` was read before it, and the mode is set again below.
      fs::permissions(std_path(*where), fs::perms::owner_write, fs::perm_options::add, ec);
      // The length is put back, not the bytes. A file synced at 100 bytes and grown to 300 is cut
      // to 100; one shrunk from 100 to 40 is extended to 100 again, the last 60 bytes reading as
      // zeros.
      fs::resize_file(std_path(*where), static_cast<std::uintmax_t>(*file.kept_size), ec);
      if (ec) problems_.push_back("cannot cut back " + where->string() + ": " + ec.message());
    }
    // The times and mode last made durable, or those the file had before the unsynced changes.
    const Meta meta = file.meta ? *file.meta : Meta{now->atime_ns, now->mtime_ns, now->mode};
    // Through inner_, because this class's own methods would be refused now that dead_ is set.
    try {
      auto handle = inner_.open_read(*where);
      inner_.set_times(handle, meta.atime_ns, meta.mtime_ns);
      inner_.set_mode(handle, meta.mode);
    } catch (const OsError& e) {
      problems_.push_back(std::string("cannot put back the times of ") + where->string() + ": " + e.what());
    }
  }
  inodes_.clear();

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stash_, ec)) fs::remove_all(entry.path(), ec);
}

// Counts from construction, not from this call. After 3 mutating calls, 4 cuts at the next one,
// while 3 or less never matches, as the counter has already passed it.
void PowerCutFileSystem::cut_at(long n) {
  std::lock_guard guard(mutex_);
  cut_at_ = n;
}

// Includes the call at which the cut came, but none after it.
long PowerCutFileSystem::mutating_calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

bool PowerCutFileSystem::is_cut() const {
  std::lock_guard guard(mutex_);
  return dead_;
}

std::vector<std::string> PowerCutFileSystem::problems() const {
  std::lock_guard guard(mutex_);
  return problems_;
}

// ---- calls that change nothing

sysio::File PowerCutFileSystem::open_read(const fs::path& path) {
  const auto lock = enter(false, path);
  auto file = inner_.open_read(path);
  std::lock_guard guard(mutex_);
  writing_.erase(file.handle());  // a handle number closed by a destructor and given out again
  return file;
}

std::size_t PowerCutFileSystem::read(sysio::File& file, void* buffer, std::size_t size) {
  const auto lock = enter(false, file.path());
  return inner_.read(file, buffer, size);
}

sysio::FileInfo PowerCutFileSystem::fstat(sysio::File& file) {
  const auto lock = enter(false, file.path());
  return inner_.fstat(file);
}

sysio::FileInfo PowerCutFileSystem::stat(const fs::path& path, bool follow) {
  const auto lock = enter(false, path);
  return inner_.stat(path, follow);
}

std::vector<sysio::DirEntry> PowerCutFileSystem::list_dir(const fs::path& path) {
  const auto lock = enter(false, path);
  return inner_.list_dir(path);
}

std::vector<sysio::StatEntry> PowerCutFileSystem::list_dir_status(const fs::path& path) {
  const auto lock = enter(false, path);
  return inner_.list_dir_status(path);
}

sysio::Space PowerCutFileSystem::space(const fs::path& path) {
  const auto lock = enter(false, path);
  return inner_.space(path);
}

std::uint32_t PowerCutFileSystem::get_attributes(const fs::path& path) {
  const auto lock = enter(false, path);
  return inner_.get_attributes(path);
}

void PowerCutFileSystem::set_attributes(const fs::path& path, std::uint32_t bits) {
  const auto lock = enter(false, path);
  inner_.set_attributes(path, bits);
}

// ---- a file's data and metadata

sysio::File PowerCutFileSystem::open_write(const fs::path& path, sysio::Create how) {
  // Entered before names_mutex_ is taken: cut() runs inside enter() and waits for the active
  // calls, one of which may itself be waiting for names_mutex_.
  const auto lock = enter(true, path);
  // Held from the look at the name until the change is recorded, so that no other change of names
  // comes between them and the log keeps the order in which things happened.
  std::lock_guard names(names_mutex_);
  const auto before = look(path);
  auto file = inner_.open_write(path, how);
  const auto info = inner_.fstat(file);
  const Id id{info.device, info.inode};
  std::lock_guard guard(mutex_);
  writing_.insert(file.handle());
  auto& known = inode(id, path);
  if (!before) {
    // A new file needs no kept size yet: its first write notes the size 0. Until its folder is
    // synced, the name itself is undone.
    record({folder_of(path)}, {Undo{Undo::Kind::remove, key(path), {}, id}});
  } else if (before->size != 0) {  // emptied by the open
    // A size already kept is older and stays. Otherwise the old content is taken as lost, so the
    // file comes back empty.
    if (!known.kept_size) known.kept_size = 0;
    known.changed_seq = ++seq_;
  }
  return file;
}

void PowerCutFileSystem::write(sysio::File& file, const void* buffer, std::size_t size) {
  const auto lock = enter(true, file.path());
  const auto before = inner_.fstat(file);
  // Marked before the call too: a write that fails part way may still have changed the file.
  const auto mark = [&] {
    std::lock_guard guard(mutex_);
    auto& known = inode({before.device, before.inode}, file.path());
    // Only the first change since the last sync sets this. Writes taking a file from 100 to 200
    // and then to 300 bytes leave 100 here.
    if (!known.kept_size) known.kept_size = before.size;
    known.changed_seq = ++seq_;
  };
  mark();
  inner_.write(file, buffer, size);
  // Marked again so that a sync begun during the write does not settle it. If the first mark is 5
  // and a sync starts at 5, this one makes it 6, and the file stays unsynced.
  mark();
}

long long PowerCutFileSystem::copy_range(sysio::File& in, sysio::File& out, std::size_t size) {
  const auto lock = enter(true, out.path());
  const auto before = inner_.fstat(out);
  const auto mark = [&] {
    std::lock_guard guard(mutex_);
    auto& known = inode({before.device, before.inode}, out.path());
    if (!known.kept_size) known.kept_size = before.size;
    known.changed_seq = ++seq_;
  };
  // Just the target is marked, before and after as in write(); the source's content does not
  // change.
  mark();
  const auto moved = inner_.copy_range(in, out, size);
  mark();
  return moved;
}

sysio::DataRegion PowerCutFileSystem::next_data(sysio::File& file, std::int64_t from) {
  const auto lock = enter(false, file.path());
  return inner_.next_data(file, from);
}

void PowerCutFileSystem::seek(sysio::File& file, std::int64_t offset) {
  const auto lock = enter(false, file.path());
  inner_.seek(file, offset);
}

void PowerCutFileSystem::set_size(sysio::File& file, std::int64_t size) {
  const auto lock = enter(true, file.path());
  const auto before = inner_.fstat(file);
  const auto mark = [&] {
    std::lock_guard guard(mutex_);
    auto& known = inode({before.device, before.inode}, file.path());
    if (!known.kept_size) known.kept_size = before.size;
    known.changed_seq = ++seq_;
  };
  mark();
  inner_.set_size(file, size);
  mark();
}

// Makes the file's content and metadata durable, but not its name: a new file that was synced
// still disappears in a cut if its folder was not. The sync counts as a mutating call, so a cut
// can come right before it takes effect.
void PowerCutFileSystem::fsync(sysio::File& file) {
  const auto lock = enter(true, file.path());
  std::uint64_t started;
  {
    std::lock_guard guard(mutex_);
    started = seq_;
  }
  if (syncs_ == Syncs::forwarded) inner_.fsync(file);
  const auto info = inner_.fstat(file);
  std::lock_guard guard(mutex_);
  const auto found = inodes_.find({info.device, info.inode});
  // Only what was done before the sync began is known to be on the disk.
  if (found != inodes_.end() && found->second.changed_seq <= started) {
    found->second.kept_size.reset();
    found->second.meta.reset();
  }
}

// Settles all data and all names logged before it began, whichever folders the changes still wait
// for.
void PowerCutFileSystem::sync_volume(sysio::File& volume) {
  const auto lock = enter(true, volume.path());
  std::uint64_t started;
  {
    std::lock_guard guard(mutex_);
    started = seq_;
  }
  if (syncs_ == Syncs::forwarded) inner_.sync_volume(volume);
  std::lock_guard guard(mutex_);
  for (auto& [id, node] : inodes_) {
    if (node.changed_seq > started) continue;  // written after the flush began
    node.kept_size.reset();
    node.meta.reset();
  }
  std::erase_if(changes_, [&](const Change& change) {
    if (change.seq > started) return false;
    // A durable change will not be undone, so the stash need not hold the old file any longer.
    drop_stash(change);
    return true;
  });
}

// Closing a file opened for writing counts as a mutating call and can be where the cut comes;
// closing one opened for reading does not.
void PowerCutFileSystem::close(sysio::File& file) {
  bool written;
  {
    std::lock_guard guard(mutex_);
    written = writing_.count(file.handle()) != 0;
  }
  const auto lock = enter(written, file.path());
  {
    std::lock_guard guard(mutex_);
    // Forgotten before the real close, after which another thread may be given the same handle
    // number for a file of its own.
    writing_.erase(file.handle());
  }
  inner_.close(file);
}

void PowerCutFileSystem::set_times(sysio::File& file, std::int64_t atime_ns, std::int64_t mtime_ns) {
  const auto lock = enter(true, file.path());
  const auto before = inner_.fstat(file);
  inner_.set_times(file, atime_ns, mtime_ns);
  std::lock_guard guard(mutex_);
  auto& known = inode({before.device, before.inode}, file.path());
  // Times and mode are kept together and only once per sync: going from 100 to 200 to 300 unsynced
  // still brings back 100.
  if (!known.meta) known.meta = Meta{before.atime_ns, before.mtime_ns, before.mode};
  known.changed_seq = ++seq_;
}

void PowerCutFileSystem::set_mode(sysio::File& file, std::uint32_t mode) {
  const auto lock = enter(true, file.path());
  const auto before = inner_.fstat(file);
  inner_.set_mode(file, mode);
  std::lock_guard guard(mutex_);
  auto& known = inode({before.device, before.inode}, file.path());
  if (!known.meta) known.meta = Meta{before.atime_ns, before.mtime_ns, before.mode};
  known.changed_seq = ++seq_;
}

// ---- names

void PowerCutFileSystem::link(const fs::path& from, const fs::path& to) {
  const auto lock = enter(true, from);
  std::lock_guard names(names_mutex_);
  const auto target = look(from);
  inner_.link(from, to);
  if (!target) return;  // cannot happen: the link was made to something
  const Id id{target->device, target->inode};
  std::lock_guard guard(mutex_);
  record({folder_of(to)}, {Undo{Undo::Kind::remove, key(to), {}, id}});
  // The new name is noted so that cut() can still find the file's unsynced data if the first name
  // is gone by then.
  inode(id, to);
}

// Both files are stashed beforehand, as afterwards the old name and the replaced file are gone. A
// file's move is logged as two changes, a folder's as one.
void PowerCutFileSystem::rename(const fs::path& from, const fs::path& to) {
  const auto lock = enter(true, from);
  std::lock_guard names(names_mutex_);
  const auto moved = look(from);
  const auto replaced = look(to);
  // Nothing to move (the call fails), or two names of one file (the call does nothing).
  if (!moved || (replaced && replaced->device == moved->device && replaced->inode == moved->inode)) {
    inner_.rename(from, to);
    return;
  }
  const bool folder = moved->kind == sysio::Kind::directory;
  std::optional<fs::path> from_link, to_link;
  {
    std::lock_guard guard(mutex_);
    if (!folder) from_link = stash_link(from);
    if (replaced && replaced->kind != sysio::Kind::directory) to_link = stash_link(to);
  }
  try {
    inner_.rename(from, to);
  } catch (...) {
    // Nothing was renamed, so no change will own these links.
    std::error_code ec;
    if (from_link) fs::remove(std_path(*from_link), ec);
    if (to_link) fs::remove(std_path(*to_link), ec);
    throw;
  }
  const Id id{moved->device, moved->inode};
  std::lock_guard guard(mutex_);
  if (folder) {
    std::vector<Undo> undo;
    // Run backwards, the moved folder leaves the name first, and then the replaced one is made
    // again there. It was empty, or it could not have been replaced.
    if (replaced) undo.push_back({Undo::Kind::restore_dir, key(to), {}, {}, replaced->mode});
    undo.push_back({Undo::Kind::move_back, key(from), key(to), id});
    record({folder_of(from), folder_of(to)}, std::move(undo));
    return;
  }
  // The old name's removal and the new name's creation become durable each with its own folder.
  std::vector<Undo> put_back;
  if (from_link) put_back.push_back({Undo::Kind::restore_link, key(from), *from_link});
  // With the folders apart, a cut after syncing just the target's leaves the file under both
  // names; after syncing just the source's, under neither.
  record({folder_of(from)}, std::move(put_back));
  std::vector<Undo> undo;
  if (to_link) undo.push_back({Undo::Kind::restore_link, key(to), *to_link});
  // Last in the list and so first to be undone: the replaced file can return only once its name is
  // free.
  undo.push_back({Undo::Kind::remove, key(to), {}, id});
  record({folder_of(to)}, std::move(undo));
  inode(id, to);
}

// Logs like rename(), but success means the target name was free, so there is no replaced file to
// keep.
void PowerCutFileSystem::rename_no_replace(const fs::path& from, const fs::path& to) {
  const auto lock = enter(true, from);
  std::lock_guard names(names_mutex_);
  const auto moved = look(from);
  if (!moved) {
    inner_.rename_no_replace(from, to);
    return;
  }
  const bool folder = moved->kind == sysio::Kind::directory;
  std::optional<fs::path> from_link;
  if (!folder) {
    std::lock_guard guard(mutex_);
    from_link = stash_link(from);
  }
  try {
    inner_.rename_no_replace(from, to);
  } catch (...) {
    std::error_code ec;
    if (from_link) fs::remove(std_path(*from_link), ec);
    throw;
  }
  const Id id{moved->device, moved->inode};
  std::lock_guard guard(mutex_);
  if (folder) {
    record({folder_of(from), folder_of(to)}, {Undo{Undo::Kind::move_back, key(from), key(to), id}});
    return;
  }
  std::vector<Undo> put_back;
  if (from_link) put_back.push_back({Undo::Kind::restore_link, key(from), *from_link});
  record({folder_of(from)}, std::move(put_back));
  record({folder_of(to)}, {Undo{Undo::Kind::remove, key(to), {}, id}});
  inode(id, to);
}

void PowerCutFileSystem::unlink(const fs::path& path) {
  const auto lock = enter(true, path);
  std::lock_guard names(names_mutex_);
  const auto gone = look(path);
  std::optional<fs::path> kept;
  // A folder cannot be hard-linked; inner_ decides what becomes of the call.
  if (gone && gone->kind != sysio::Kind::directory) {
    std::lock_guard guard(mutex_);
    kept = stash_link(path);
  }
  try {
    inner_.unlink(path);
  } catch (...) {
    std::error_code ec;
    if (kept) fs::remove(std_path(*kept), ec);
    throw;
  }
  std::lock_guard guard(mutex_);
  if (kept) record({folder_of(path)}, {Undo{Undo::Kind::restore_link, key(path), *kept}});
}

void PowerCutFileSystem::mkdir(const fs::path& path) {
  const auto lock = enter(true, path);
  std::lock_guard names(names_mutex_);
  const bool existed = look(path).has_value();
  inner_.mkdir(path);
  // A folder that was there before must survive the cut, so it gets no step that removes it.
  if (existed) return;
  const auto made = look(path);
  if (!made) return;
  std::lock_guard guard(mutex_);
  record({folder_of(path)}, {Undo{Undo::Kind::remove, key(path), {}, {made->device, made->inode}}});
}

void PowerCutFileSystem::rmdir(const fs::path& path) {
  const auto lock = enter(true, path);
  std::lock_guard names(names_mutex_);
  const auto gone = look(path);
  inner_.rmdir(path);
  if (!gone) return;
  std::lock_guard guard(mutex_);
  // Comes back empty with its old mode; files removed from it earlier return through their own
  // changes if those are still unsettled.
  record({folder_of(path)}, {Undo{Undo::Kind::restore_dir, key(path), {}, {}, gone->mode}});
}

void PowerCutFileSystem::sync_dir(const fs::path& path) {
  const auto lock = enter(true, path);
  std::uint64_t started;
  {
    std::lock_guard guard(mutex_);
    started = seq_;
  }
  if (syncs_ == Syncs::forwarded) {
    inner_.sync_dir(path);
  } else {
    // A folder that is not there cannot be synced.
    const auto found = inner_.status(path, true);
    if (!found.exists()) throw found.error.value_or(OsError(EIO, path.string()));
    if (found.info.kind != sysio::Kind::directory) throw OsError(ENOTDIR, path.string());
  }
  // Only changes made before the sync began are known to be on the disk.
  std::lock_guard guard(mutex_);
  // Under the same spelling as the waiting folders, which were also made by key().
  settle(key(path), started);
}

// Drops the changes a folder sync makes durable. One may wait for several folders: a folder moved
// from /a to /b stays logged after /a is synced and goes once /b is too. The caller holds mutex_.
void PowerCutFileSystem::settle(const fs::path& synced, std::uint64_t started) {
  // Folders whose entries are now durable, each with the last change it covers and whether what
  // lies below it is covered too (a folder whose removal is durable: nothing in it matters).
  struct Settled {
    fs::path folder;
    std::uint64_t upto;
    bool below;
  };
  std::vector<Settled> settled{{synced, started, false}};
  while (!settled.empty()) {
    // A copy, because entries are added to the list while it is in use.
    const auto done = settled.back();
    settled.pop_back();
    std::erase_if(changes_, [&](Change& change) {
      if (change.seq > done.upto) return false;
      std::erase_if(change.waiting, [&](const fs::path& folder) {
        if (folder == done.folder) return true;
        if (!done.below) return false;
        const auto rel = folder.lexically_relative(done.folder);
        return !rel.empty() && *rel.begin() != "..";
      });
      if (!change.waiting.empty()) return false;
      for (const auto& step : change.undo)
        if (step.kind == Undo::Kind::restore_dir) settled.push_back({step.path, change.seq, true});
      drop_stash(change);
      return true;
    });
  }
}

}  // namespace vellowen::testing
