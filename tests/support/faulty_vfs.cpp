#include "support/faulty_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>

namespace vellowen::testing {

// The registered VFS, and the one every call is passed on to.
struct FaultyVfs::Shim {
  sqlite3_vfs vfs;
  sqlite3_vfs* base;
  FaultyVfs* owner;
};

namespace {

// An open file of the shim; the base VFS's own file object follows it in the same allocation.
struct ShimFile {
  sqlite3_file file;
  FaultyVfs* owner;
  std::optional<FaultyVfs::File> kind;  // none for journals, temporary files and the like

  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(ShimFile) % 8 == 0, "the base VFS's file object must stay aligned");

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
sqlite3_file* inner(sqlite3_file* f) { return shim(f)->inner(); }
const sqlite3_io_methods& base_methods(sqlite3_file* f) { return *inner(f)->pMethods; }

bool fails(sqlite3_file* f, FaultyVfs::Op op) {
  const auto* s = shim(f);
  return s->kind && s->owner->should_fail(op, *s->kind);
}

int file_close(sqlite3_file* f) { return base_methods(f).xClose(inner(f)); }
int file_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return base_methods(f).xRead(inner(f), buf, amount, offset);
}
int file_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (fails(f, FaultyVfs::Op::write)) return SQLITE_IOERR_WRITE;
  return base_methods(f).xWrite(inner(f), buf, amount, offset);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) { return base_methods(f).xTruncate(inner(f), size); }
int file_sync(sqlite3_file* f, int flags) {
  if (fails(f, FaultyVfs::Op::sync)) return SQLITE_IOERR_FSYNC;
  return base_methods(f).xSync(inner(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return base_methods(f).xFileSize(inner(f), size); }
int file_lock(sqlite3_file* f, int level) { return base_methods(f).xLock(inner(f), level); }
int file_unlock(sqlite3_file* f, int level) { return base_methods(f).xUnlock(inner(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return base_methods(f).xCheckReservedLock(inner(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return base_methods(f).xFileControl(inner(f), op, arg); }
int file_sector_size(sqlite3_file* f) { return base_methods(f).xSectorSize(inner(f)); }
int file_device(sqlite3_file* f) { return base_methods(f).xDeviceCharacteristics(inner(f)); }
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (base_methods(f).iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return base_methods(f).xShmMap(inner(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (base_methods(f).iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return base_methods(f).xShmLock(inner(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  if (base_methods(f).iVersion >= 2) base_methods(f).xShmBarrier(inner(f));
}
int file_shm_unmap(sqlite3_file* f, int delete_flag) {
  if (base_methods(f).iVersion < 2) return SQLITE_OK;
  return base_methods(f).xShmUnmap(inner(f), delete_flag);
}
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  if (base_methods(f).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return base_methods(f).xFetch(inner(f), offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  if (base_methods(f).iVersion < 3) return SQLITE_OK;
  return base_methods(f).xUnfetch(inner(f), offset, p);
}

const sqlite3_io_methods FILE_METHODS = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

FaultyVfs::Shim& shim_of(sqlite3_vfs* vfs) { return *static_cast<FaultyVfs::Shim*>(vfs->pAppData); }
sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return shim_of(vfs).base; }

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  std::optional<FaultyVfs::File> kind;
  if (flags & SQLITE_OPEN_MAIN_DB) kind = FaultyVfs::File::database;
  if (flags & SQLITE_OPEN_WAL) kind = FaultyVfs::File::wal;
  // The engine hands over raw memory of szOsFile bytes: the shim's part is made here.
  auto* f = new (file) ShimFile{{nullptr}, shim_of(vfs).owner, kind};
  f->inner()->pMethods = nullptr;
  const int rc = base_of(vfs)->xOpen(base_of(vfs), name, f->inner(), flags, out_flags);
  // The engine closes a file whose methods are set, even after a failed opening: only then.
  f->file.pMethods = f->inner()->pMethods ? &FILE_METHODS : nullptr;
  return rc;
}
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return base_of(vfs)->xAccess(base_of(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return base_of(vfs)->xFullPathname(base_of(vfs), name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return base_of(vfs)->xDlOpen(base_of(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int n, char* out) { base_of(vfs)->xDlError(base_of(vfs), n, out); }
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return base_of(vfs)->xDlSym(base_of(vfs), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) { base_of(vfs)->xDlClose(base_of(vfs), handle); }
int vfs_randomness(sqlite3_vfs* vfs, int n, char* out) { return base_of(vfs)->xRandomness(base_of(vfs), n, out); }
int vfs_sleep(sqlite3_vfs* vfs, int microseconds) { return base_of(vfs)->xSleep(base_of(vfs), microseconds); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) { return base_of(vfs)->xCurrentTime(base_of(vfs), out); }
int vfs_last_error(sqlite3_vfs* vfs, int n, char* out) { return base_of(vfs)->xGetLastError(base_of(vfs), n, out); }
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return base_of(vfs)->xCurrentTimeInt64(base_of(vfs), out);
}
int vfs_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return base_of(vfs)->xSetSystemCall(base_of(vfs), name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return base_of(vfs)->xGetSystemCall(base_of(vfs), name);
}
const char* vfs_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return base_of(vfs)->xNextSystemCall(base_of(vfs), name);
}

}  // namespace

FaultyVfs::FaultyVfs() {
  if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("the engine cannot be initialised");
  if (sqlite3_vfs_find(NAME)) throw std::logic_error("only one FaultyVfs may live at a time");
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) throw std::runtime_error("the engine has no default VFS");
  shim_ = new Shim{};
  shim_->base = base;
  shim_->owner = this;
  auto& v = shim_->vfs;
  v.iVersion = std::min(base->iVersion, 3);
  v.szOsFile = static_cast<int>(sizeof(ShimFile)) + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = NAME;
  v.pAppData = shim_;
  v.xOpen = vfs_open;
  v.xDelete = vfs_delete;
  v.xAccess = vfs_access;
  v.xFullPathname = vfs_full_pathname;
  v.xDlOpen = vfs_dl_open;
  v.xDlError = vfs_dl_error;
  v.xDlSym = vfs_dl_sym;
  v.xDlClose = vfs_dl_close;
  v.xRandomness = vfs_randomness;
  v.xSleep = vfs_sleep;
  v.xCurrentTime = vfs_current_time;
  v.xGetLastError = vfs_last_error;
  v.xCurrentTimeInt64 = vfs_current_time_int64;
  v.xSetSystemCall = vfs_set_system_call;
  v.xGetSystemCall = vfs_get_system_call;
  v.xNextSystemCall = vfs_next_system_call;
  if (sqlite3_vfs_register(&v, 1) != SQLITE_OK) {
    delete shim_;
    throw std::runtime_error("cannot register the faulty VFS");
  }
}

FaultyVfs::~FaultyVfs() {
  sqlite3_vfs_register(shim_->base, 1);
  sqlite3_vfs_unregister(&shim_->vfs);
  delete shim_;
}

void FaultyVfs::arm(const Fault& fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
  matching_ = 0;
  failures_ = 0;
}

void FaultyVfs::lift() {
  std::lock_guard lock(mutex_);
  fault_.reset();
}

int FaultyVfs::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

bool FaultyVfs::should_fail(Op op, File file) {
  std::lock_guard lock(mutex_);
  if (!fault_ || fault_->op != op || fault_->file != file) return false;
  ++matching_;
  const bool fail = fault_->persistent ? matching_ >= fault_->from_call : matching_ == fault_->from_call;
  if (fail) ++failures_;
  return fail;
}

}  // namespace vellowen::testing
