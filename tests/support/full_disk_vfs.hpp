#pragma once

namespace tv4::test {

// A SQLite file layer over the default one that fails, while armed, the two
// ways a full disk reaches SQLite: a write answers SQLITE_FULL, or the growth
// of the write-ahead log's shared-memory index answers a plain I/O error
// whose system error is ENOSPC (SQLite's "disk I/O error"). It is the
// default layer for connections opened during its lifetime; one at a time.
class FullDiskVfs {
 public:
  enum class Answer { Full, IndexNoSpace };

  FullDiskVfs();
  ~FullDiskVfs();
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  void arm(Answer answer);
  void disarm();
  // Calls refused since the layer was made.
  int refused() const;
};

}  // namespace tv4::test
