// A file system that runs a test's call in the middle of a flush: it
// passes every operation on to another file system (the real one, or a
// TestFs) and, once armed, calls `during` at the first commit of a file a
// flush writes (the commit of the placeholder, before any block or
// record), on the flushing thread. The flush has taken its snapshot by
// then and writes both files after it, so whatever `during` does to the
// tree (from another thread, or from this one) happens while the flush
// writes. A check set with at_every_placeholder runs, besides, at the
// first commit of every file written (each save's placeholder: what a
// crash then would leave of that file is a header of zeros), with the
// file's path. Install it with UseFs for one scope.
#ifndef TASKHISTORY_TESTS_SUPPORT_DURING_FLUSH_H
#define TASKHISTORY_TESTS_SUPPORT_DURING_FLUSH_H

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace th_test {

class DuringFlush final : public th::FileSystem {
 public:
  explicit DuringFlush(th::FileSystem& inner) : inner_(inner) {}

  // Calls `during` once, at the next commit of a written file.
  void arm(std::function<void()> during) { during_ = std::move(during); }
  // The same with `call` run on a thread of its own, which the flushing
  // thread waits for there.
  void arm_on_another_thread(std::function<void()> call) {
    arm([call] {
      std::thread t(call);
      t.join();
    });
  }
  // The armed call ran.
  bool ran() const { return ran_; }
  // Calls `check` with the path of every file opened for writing from now
  // on, at its first commit; nullptr stops that.
  void at_every_placeholder(std::function<void(const std::string& path)> check) {
    placeholder_ = std::move(check);
  }

  std::unique_ptr<th::File> open_for_reading(const char* path) override {
    return inner_.open_for_reading(path);
  }
  std::unique_ptr<th::File> open_for_update(const char* path) override {
    return wrap(inner_.open_for_update(path), path);
  }
  std::unique_ptr<th::File> create_committed(const char* path) override {
    return wrap(inner_.create_committed(path), path);
  }
  std::unique_ptr<th::File> open_committed(const char* path) override {
    return wrap(inner_.open_committed(path), path);
  }
  bool stamp(const char* path, th::FileStamp* out) override { return inner_.stamp(path, out); }
  bool look(const char* path, th::FileStamp* out, void* head, size_t n, size_t* got) override {
    return inner_.look(path, out, head, n, got);
  }
  bool replace(const char* from, const char* to) override { return inner_.replace(from, to); }
  bool remove(const char* path) override { return inner_.remove(path); }
  bool link(const char* from, const char* to) override { return inner_.link(from, to); }
  std::unique_ptr<th::LockRequest> request_lock(const char* path, th::LockMode mode) override {
    return inner_.request_lock(path, mode);
  }
  std::string resolve(const char* path) override { return inner_.resolve(path); }
  void take_mode(const char* from, const char* to) override { inner_.take_mode(from, to); }

 private:
  class Wrapped final : public th::File {
   public:
    Wrapped(std::unique_ptr<th::File> file, DuringFlush& owner, std::string path)
        : file_(std::move(file)), owner_(owner), path_(std::move(path)) {}
    size_t read(void* buf, size_t n) override { return file_->read(buf, n); }
    bool write(const void* buf, size_t n) override { return file_->write(buf, n); }
    bool seek(uint64_t offset) override { return file_->seek(offset); }
    bool size(uint64_t* out) override { return file_->size(out); }
    bool truncate(uint64_t length) override { return file_->truncate(length); }
    void start_writeback() override { file_->start_writeback(); }
    bool flush_commit() override {
      const bool ok = file_->flush_commit();
      if (!committed_) {
        committed_ = true;
        if (owner_.placeholder_) owner_.placeholder_(path_);
      }
      owner_.commit_seen();
      return ok;
    }
    bool close() override { return file_->close(); }

   private:
    std::unique_ptr<th::File> file_;
    DuringFlush& owner_;
    std::string path_;
    bool committed_ = false;
  };

  std::unique_ptr<th::File> wrap(std::unique_ptr<th::File> file, const char* path) {
    if (file == nullptr) return nullptr;
    return std::unique_ptr<th::File>(new Wrapped(std::move(file), *this, path));
  }
  void commit_seen() {
    if (!during_) return;
    std::function<void()> call = std::move(during_);
    during_ = nullptr;
    ran_ = true;
    call();
  }

  th::FileSystem& inner_;
  std::function<void()> during_;
  bool ran_ = false;
  std::function<void(const std::string&)> placeholder_;
};

}  // namespace th_test

#endif  // TASKHISTORY_TESTS_SUPPORT_DURING_FLUSH_H
