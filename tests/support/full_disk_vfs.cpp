#include "support/full_disk_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace tv4::test {

namespace {

enum Mode { kOff, kFull, kIndexNoSpace };

struct Layer {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  std::atomic<int> mode{kOff};
  std::atomic<int> refused{0};
};

Layer* g_layer = nullptr;

// Our file, with the real layer's file right behind it.
struct File {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }
const sqlite3_io_methods& real_methods(sqlite3_file* f) { return *real_of(f)->pMethods; }

int x_close(sqlite3_file* f) { return real_methods(f).xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return real_methods(f).xRead(real_of(f), buf, n, at);
}
// The default layer's own answers on ENOSPC: a write says SQLITE_FULL; the
// shared-memory index, grown by writing into its file, says
// SQLITE_IOERR_SHMSIZE and leaves ENOSPC as the system error.
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (g_layer->mode.load() == kFull) {
    ++g_layer->refused;
    return SQLITE_FULL;
  }
  return real_methods(f).xWrite(real_of(f), buf, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_methods(f).xTruncate(real_of(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real_methods(f).xSync(real_of(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f).xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_methods(f).xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_methods(f).xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_methods(f).xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_methods(f).xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_methods(f).xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (extend != 0 && g_layer->mode.load() == kIndexNoSpace) {
    ++g_layer->refused;
    *out = nullptr;
    return SQLITE_IOERR_SHMSIZE;
  }
  return real_methods(f).xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f).xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_methods(f).xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real_methods(f).xShmUnmap(real_of(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real_methods(f).xFetch(real_of(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real_methods(f).xUnfetch(real_of(f), at, p);
}

const sqlite3_io_methods kMethods = {
    3,          x_close,       x_read,           x_write,        x_truncate,    x_sync,   x_file_size,
    x_lock,     x_unlock,      x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap,      x_fetch,        x_unfetch};

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  const int rc = g_layer->real->xOpen(g_layer->real, name, file->real(), flags, out_flags);
  file->base.pMethods = file->real()->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

// SQLite asks for the system error right after an I/O failure.
int x_last_error(sqlite3_vfs*, int n, char* buf) {
  if (g_layer->mode.load() == kIndexNoSpace) return ENOSPC;
  return g_layer->real->xGetLastError(g_layer->real, n, buf);
}

}  // namespace

FullDiskVfs::FullDiskVfs() {
  if (g_layer != nullptr) throw std::logic_error("one FullDiskVfs at a time");
  auto* layer = new Layer;
  layer->real = sqlite3_vfs_find(nullptr);
  if (layer->real == nullptr || layer->real->iVersion < 3) {
    delete layer;
    throw std::runtime_error("no usable default SQLite file layer");
  }
  layer->vfs = *layer->real;
  layer->vfs.pNext = nullptr;
  layer->vfs.zName = "tv4-full-disk";
  layer->vfs.szOsFile = static_cast<int>(sizeof(File)) + layer->real->szOsFile;
  layer->vfs.xOpen = x_open;
  layer->vfs.xGetLastError = x_last_error;
  g_layer = layer;
  if (sqlite3_vfs_register(&layer->vfs, 1) != SQLITE_OK) {
    g_layer = nullptr;
    delete layer;
    throw std::runtime_error("could not register the full-disk file layer");
  }
}

FullDiskVfs::~FullDiskVfs() {
  sqlite3_vfs_unregister(&g_layer->vfs);
  // The real layer is the default again only if it is registered as such.
  sqlite3_vfs_register(g_layer->real, 1);
  delete g_layer;
  g_layer = nullptr;
}

void FullDiskVfs::arm(Answer answer) { g_layer->mode = answer == Answer::Full ? kFull : kIndexNoSpace; }
void FullDiskVfs::disarm() { g_layer->mode = kOff; }
int FullDiskVfs::refused() const { return g_layer->refused.load(); }

}  // namespace tv4::test
