// The backup archive of the data folder (see backup.h), written with libzip. Each file enters the
// archive through a source of our own that reads it in pieces and reports the file being started
// and the bytes done, so progress follows the archive as it is written.

#include "data/backup.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "platform/filenames.h"
#include "platform/guarded_open.h"
#include "platform/strutil.h"
#include "server/metrics.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

constexpr std::string_view kLogSource = "VCL";

// Progress over the whole archive: the bytes of every file taken, as sized when listed.
struct Progress {
  const BackupRequest* request = nullptr;
  uint64_t total = 0;
  uint64_t done = 0;
  // Starts outside 0 to 100, so the first percentage computed is reported even when it is 0.
  int shown = -1;

  void Add(uint64_t bytes) {
    done += bytes;
    // A total of 0 (only empty files) would divide by zero below.
    if (!request->on_progress || total == 0) return;
    // A file that grows after it was sized can push done past total, hence the cap: with total
    // 200, done 50 gives 25, and done 250 gives 125, shown as 100.
    int percent = static_cast<int>(std::min<uint64_t>(done * 100 / total, 100));
    if (percent != shown) {
      shown = percent;
      request->on_progress(percent);
    }
  }
};

// One file of the data folder as a libzip source.
struct FileSource {
  std::string path;
  std::string name;
  Progress* progress = nullptr;
  std::FILE* file = nullptr;
  zip_error_t error;
  time_t mtime = 0;

  FileSource() { zip_error_init(&error); }
  ~FileSource() {
    if (file != nullptr) std::fclose(file);
    zip_error_fini(&error);
  }
};

// libzip drives each file through this callback while the archive is written: open, reads until
// one returns 0, close, and at the end free. A failing command stores its reason in src->error and
// returns -1; libzip then fetches the reason with ZIP_SOURCE_ERROR.
zip_int64_t FileSourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<FileSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // Never through a link planted in the shared folder (platform/guarded_open.h).
      const int fd = OpenGuarded(src->path, O_RDONLY);
      src->file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
      // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed here
      // or it leaks.
      if (fd >= 0 && src->file == nullptr) ::close(fd);
      if (src->file == nullptr) {
        zip_error_set(&src->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      if (src->progress->request->on_file) src->progress->request->on_file(src->name);
      return 0;
    }
    case ZIP_SOURCE_READ: {
      size_t n = std::fread(data, 1, len, src->file);
      // Bytes read before an error are delivered first. A count of 0 without an error is the end
      // of the file.
      if (n == 0 && std::ferror(src->file)) {
        zip_error_set(&src->error, ZIP_ER_READ, errno);
        return -1;
      }
      src->progress->Add(n);
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      if (src->file != nullptr) std::fclose(src->file);
      // Cleared so that the destructor does not close the file a second time.
      src->file = nullptr;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->mtime = src->mtime;
      // Only the time is marked valid. No size is promised, so the entry holds whatever the reads
      // deliver, even if the file has changed since it was listed.
      st->valid |= ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      // The libzip source owns the FileSource, so this is its normal end.
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string TwoDigits(int v) { return PadLeft(std::to_string(v), 2, '0'); }

}  // namespace

std::string BackupArchiveName(std::string_view backup_path, const DateTime& day) {
  std::string folder(backup_path);
  // "/bk" becomes "/bk/". An empty path stays empty, since a slash would turn the current folder
  // into the root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "PosData " + PadLeft(std::to_string(day.year), 4, '0') + "-" +
         TwoDigits(day.month) + "-" + TwoDigits(day.day) + ".ZIP";
}

bool StoredWithoutCompression(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {".zip", ".gz",  ".tgz",  ".bz2", ".xz",  ".7z",
                                                   ".rar", ".cab", ".jar",  ".arj", ".lzh", ".gif",
                                                   ".png", ".jpg", ".jpeg", ".mp3", ".avi"};
  std::string lower = LowerCase(name);
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes), [&](std::string_view s) {
    // The name must be longer than the suffix: "a.ZIP" matches after lowering, a file named just
    // ".zip" does not.
    return lower.size() > s.size() && lower.ends_with(s);
  });
}

BackupResult RunBackup(const BackupRequest& request) {
  BackupResult result;
  result.archive = BackupArchiveName(request.backup_path, request.today);
  // Shared exit for failures: it fills the result, logs the error and counts it. Any open archive
  // must be discarded before the call.
  auto fail = [&](const std::string& error) {
    result.ok = false;
    result.error = error;
    WriteStatus(kLogSource, "Backup " + result.archive + " failed: " + error);
    ServerMetrics::Global().CountBackupFailure();
    return result;
  };
  if (!request.backup_path.empty()) {
    // The folder of the archives is made on first use (a new install has none yet).
    std::error_code ec;
    std::filesystem::create_directories(request.backup_path, ec);
    if (ec) {
      return fail("cannot make the backup folder " + request.backup_path + " (ServerConfig.ini " +
                  "[Backup] Path): " + ec.message());
    }
  }

  // The files to take, each once, in byte order of their names.
  std::vector<std::string> names;
  for (const std::string& mask : request.masks) {
    for (std::string& n : FindFiles(request.data_path, mask)) names.push_back(std::move(n));
  }
  std::string preload = ResolveName(request.data_path, backup::kPreLoadFile);
  if (FileExistsCi(preload)) names.push_back(BaseName(preload));
  // unique drops only neighbouring duplicates, so the sort must come first. Duplicates arise when
  // a file matches more than one mask.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  Progress progress;
  progress.request = &request;
  std::vector<std::pair<std::string, uint64_t>> files;
  for (const std::string& n : names) {
    std::error_code ec;
    std::string path = JoinPath(request.data_path, n);
    // A link is not the shop's data: whatever it points at stays out of the archive.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::regular) {
      continue;
    }
    uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) continue;  // gone since it was listed
    files.emplace_back(n, size);
    // The total has to be complete before writing starts, because every percentage is measured
    // against it.
    progress.total += size;
  }

  int err = 0;
  // An existing archive is opened with its entries kept. Additions are only noted in memory until
  // zip_close.
  zip_t* archive = zip_open(result.archive.c_str(), ZIP_CREATE, &err);
  if (archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string detail = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(detail + " (backup folder \"" +
                (request.backup_path.empty() ? std::string(".") : request.backup_path) +
                "\", ServerConfig.ini [Backup] Path)");
  }
  if (request.cancelled) {
    // The callback is a plain function pointer and cannot capture, so the request travels as its
    // state. A nonzero answer makes zip_close fail, so a cancelled backup is reported and counted
    // as a failed one.
    zip_register_cancel_callback_with_state(
        archive,
        [](zip_t*, void* state) -> int {
          return static_cast<const BackupRequest*>(state)->cancelled() ? 1 : 0;
        },
        nullptr, const_cast<BackupRequest*>(&request));
  }
  for (const auto& [name, size] : files) {
    auto* src = new FileSource;
    src->path = JoinPath(request.data_path, name);
    src->name = name;
    // Points at a local of this function, which is valid because the archive is closed or
    // discarded before returning.
    src->progress = &progress;
    std::error_code ec;
    auto ftime = std::filesystem::last_write_time(src->path, ec);
    if (!ec) {
      src->mtime = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(ftime));
    }
    zip_source_t* source = zip_source_function(archive, FileSourceCallback, src);
    if (source == nullptr) {
      // No source was made, so no free command will come and the object is deleted by hand.
      delete src;
      // The text is copied first, because zip_discard frees the archive that holds it.
      std::string detail = zip_strerror(archive);
      zip_discard(archive);
      return fail(detail);
    }
    zip_int64_t index =
        zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
    if (index < 0) {
      // A failed add leaves the source with the caller. Freeing it sends ZIP_SOURCE_FREE, which
      // deletes src; a delete here would be a second one.
      zip_source_free(source);
      std::string detail = zip_strerror(archive);
      zip_discard(archive);
      return fail(detail);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             StoredWithoutCompression(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    result.files.push_back(name);
  }
  if (request.on_progress) request.on_progress(0);
  // The files are read, compressed and written inside this call, so the file, progress and cancel
  // callbacks run here. On failure the archive remains open and must be discarded.
  if (zip_close(archive) != 0) {
    std::string detail = zip_strerror(archive);
    zip_discard(archive);
    // The names were noted when the entries were added, but none of them reached the disk.
    result.files.clear();
    return fail(detail);
  }
  result.ok = true;
  ServerMetrics::Global().SetLastBackupTime(std::time(nullptr));
  return result;
}

}  // namespace kelvane
