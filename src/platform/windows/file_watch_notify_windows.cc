// Change notifications on Windows: ReadDirectoryChangesW on each watched directory, with
// overlapped reads that one reader waits on together.
//
// Windows reports changes of a directory's entries only, so a watched file is watched through its
// directory, and only the entries of its own name are reported, under the watched path. A watched
// directory reports "<path>\<entry>". When the system's buffer overflowed, the lost changes are
// reported as a write of the watched path, so that the caller looks again. A watched directory
// that goes away (or a file's directory) reports a removal of the watched path and the watch ends,
// as inotify's does.
//
// Windows cancels a read when the thread that asked for it ends, so every read is asked for, waited
// on and collected by one thread the notifier owns for its whole life; Add hands it a watch and
// waits until it is armed, Remove hands one back for it to cancel. Read takes what that thread has
// queued (at most kMaxQueued events; past that, one write per watched path stands for the rest).

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_watch_notify.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {

const core::Error& ErrNotifierClosed() {
  static const core::Error kErr = core::Error::New("change notifier closed");
  return kErr;
}

// Windows has no signals to interrupt a wait; defined for the callers that test for it.
const core::Error& ErrNotifierInterrupted() {
  static const core::Error kErr = core::Error::New("interrupted system call");
  return kErr;
}

namespace {

using windows_impl::FileError;
using windows_impl::OwnedHandle;

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// One wait takes at most 64 handles; one is the wake event.
constexpr size_t kMaxWatches = MAXIMUM_WAIT_OBJECTS - 1;
constexpr DWORD kBufferBytes = 64 * 1024;

unsigned opsOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return kChangeCreate;
    case FILE_ACTION_REMOVED:
      return kChangeRemove;
    case FILE_ACTION_MODIFIED:
      return kChangeWrite;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return kChangeRename;
    default:
      return 0;
  }
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

struct Watch {
  std::string path;       // as the caller named it
  std::wstring onlyName;  // for a watched file: its name in the directory; empty for a directory
  OwnedHandle directory;
  OwnedHandle event;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // DWORD-aligned
  bool pending = false;

  // Asks for the next batch of changes.
  DWORD Arm() {
    ::ResetEvent(event.get());
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    if (!::ReadDirectoryChangesW(directory.get(), buffer.data(), kBufferBytes, FALSE, kNotifyFilter, nullptr,
                                 &overlapped, nullptr)) {
      pending = false;
      return ::GetLastError();
    }
    pending = true;
    return ERROR_SUCCESS;
  }

  // Ends the pending read and waits until the system has let go of the buffer.
  void Cancel() {
    if (!pending) return;
    ::CancelIoEx(directory.get(), &overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(directory.get(), &overlapped, &ignored, TRUE);
    pending = false;
  }

  ~Watch() { Cancel(); }
};

class WindowsChangeNotifier final : public ChangeNotifier {
 public:
  explicit WindowsChangeNotifier(HANDLE wake) : wake_(wake), worker_([this] { run(); }) {}
  ~WindowsChangeNotifier() override {
    Close();
    worker_.join();
  }
  WindowsChangeNotifier(const WindowsChangeNotifier&) = delete;
  WindowsChangeNotifier& operator=(const WindowsChangeNotifier&) = delete;

  core::Error Add(const std::string& path) override {
    const std::wstring wide = windows_impl::Widen(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return FileError("ReadDirectoryChangesW", path, ::GetLastError());
    auto watch = std::make_shared<Watch>();
    watch->path = path;
    std::wstring directory = wide;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      const size_t slash = wide.find_last_of(L"\\/");
      watch->onlyName = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
      directory = slash == std::wstring::npos ? L"." : slash == 0 ? wide.substr(0, 1) : wide.substr(0, slash);
      // "C:" alone names the drive's current directory, not its root.
      if (directory.size() == 2 && directory[1] == L':') directory += L'\\';
    }
    watch->directory = OwnedHandle(::CreateFileW(
        directory.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!watch->directory) return FileError("ReadDirectoryChangesW", path, ::GetLastError());
    watch->event = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!watch->event) return FileError("CreateEventW", path, ::GetLastError());
    auto armed = std::make_shared<std::promise<DWORD>>();
    std::future<DWORD> result = armed->get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrNotifierClosed();
      if (watches_.size() + adding_.size() >= kMaxWatches) {
        return core::Error::New("too many watched paths (at most " + std::to_string(kMaxWatches) + ")");
      }
      adding_.push_back({std::move(watch), armed});
    }
    ::SetEvent(wake_.get());
    const DWORD err = result.get();
    if (err == kClosedBeforeArmed) return ErrNotifierClosed();
    if (err != ERROR_SUCCESS) return FileError("ReadDirectoryChangesW", path, err);
    return {};
  }

  core::Error Remove(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      auto it =
          std::find_if(watches_.begin(), watches_.end(), [&](const auto& w) { return w->path == path; });
      if (it == watches_.end()) return core::Error::New("can't remove non-existent watch for: " + path);
      retired_.push_back(std::move(*it));
      watches_.erase(it);
    }
    ::SetEvent(wake_.get());
    return {};
  }

  core::Result<std::vector<ChangeEvent>> Read() override {
    std::unique_lock lock(mu_);
    queuedCv_.wait(lock, [&] { return closed_ || !queued_.empty(); });
    if (closed_) return ErrNotifierClosed();
    std::vector<ChangeEvent> events = std::move(queued_);
    queued_.clear();
    if (overflowed_) {
      for (const auto& w : watches_) events.push_back({w->path, kChangeWrite});
      overflowed_ = false;
    }
    return events;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    queuedCv_.notify_all();
    ::SetEvent(wake_.get());
  }

 private:
  static constexpr DWORD kClosedBeforeArmed = ~DWORD{0};
  static constexpr size_t kMaxQueued = 4096;

  struct Adding {
    std::shared_ptr<Watch> watch;
    std::shared_ptr<std::promise<DWORD>> armed;
  };

  // The notifier's own thread: arms, waits for and collects every read.
  void run() {
    std::vector<std::shared_ptr<Watch>> watching;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        retired_.clear();  // cancels their reads
        for (auto& a : adding_) {
          if (closed_) {
            a.armed->set_value(kClosedBeforeArmed);
            continue;
          }
          const DWORD err = a.watch->Arm();
          if (err == ERROR_SUCCESS) watches_.push_back(a.watch);
          a.armed->set_value(err);
        }
        adding_.clear();
        if (closed_) {
          watches_.clear();
          return;
        }
        watching = watches_;
      }
      std::vector<HANDLE> handles = {wake_.get()};
      for (const auto& w : watching) handles.push_back(w->event.get());
      const DWORD woke =
          ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) continue;
      std::vector<ChangeEvent> events;
      {
        std::lock_guard lock(mu_);
        for (const auto& w : watching) {
          // Removed meanwhile: its changes are no longer wanted.
          if (std::find(watches_.begin(), watches_.end(), w) == watches_.end()) continue;
          if (::WaitForSingleObject(w->event.get(), 0) != WAIT_OBJECT_0) continue;
          collect(*w, events);
        }
        for (auto& e : events) {
          if (queued_.size() >= kMaxQueued) {
            overflowed_ = true;
            break;
          }
          queued_.push_back(std::move(e));
        }
      }
      watching.clear();
      if (!events.empty()) queuedCv_.notify_all();
    }
  }

  // Takes the completed read of `w` into `events` and asks for the next; requires mu_.
  void collect(Watch& w, std::vector<ChangeEvent>& events) {
    DWORD bytes = 0;
    const BOOL done = ::GetOverlappedResult(w.directory.get(), &w.overlapped, &bytes, FALSE);
    w.pending = false;
    if (!done) {
      // The directory went away (or became unreachable): the watched path with it.
      events.push_back({w.path, kChangeRemove});
      drop(w);
      return;
    }
    if (bytes == 0) {
      events.push_back({w.path, kChangeWrite});
    } else {
      const auto* base = reinterpret_cast<const uint8_t*>(w.buffer.data());
      for (DWORD offset = 0; offset + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
        const std::wstring_view entry(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (const unsigned ops = opsOf(info->Action); ops != 0) {
          if (w.onlyName.empty()) {
            std::string full = w.path;
            if (!full.empty() && full.back() != '\\' && full.back() != '/') full += '\\';
            events.push_back({full + windows_impl::Narrow(entry), ops});
          } else if (sameName(entry, w.onlyName)) {
            events.push_back({w.path, ops});
          }
        }
        if (info->NextEntryOffset == 0) break;
        offset += info->NextEntryOffset;
      }
    }
    if (w.Arm() != ERROR_SUCCESS) {
      events.push_back({w.path, kChangeRemove});
      drop(w);
    }
  }

  // Ends a watch whose directory is gone; requires mu_.
  void drop(Watch& w) {
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto& p) { return p.get() == &w; });
    if (it == watches_.end()) return;
    retired_.push_back(std::move(*it));
    watches_.erase(it);
  }

  OwnedHandle wake_;  // auto-reset
  std::mutex mu_;
  std::condition_variable queuedCv_;
  std::vector<std::shared_ptr<Watch>> watches_;  // guarded by mu_
  std::vector<std::shared_ptr<Watch>> retired_;  // guarded by mu_; ended by the worker
  std::vector<Adding> adding_;                   // guarded by mu_; armed by the worker
  std::vector<ChangeEvent> queued_;              // guarded by mu_
  bool overflowed_ = false;                      // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  std::thread worker_;                           // last: starts once the members above exist
};

}  // namespace

core::Result<std::unique_ptr<ChangeNotifier>> NewChangeNotifier() {
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake) return FileError("CreateEventW", "", ::GetLastError());
  return std::unique_ptr<ChangeNotifier>(std::make_unique<WindowsChangeNotifier>(wake));
}

}  // namespace ostrel::platform
