#pragma once
// The fire-and-forget download and upload jobs of the remote providers. A job copies the
// settings it needs, runs on a thread of its own (its transfer may wait on a slow disk or
// server, and must hold neither the main thread nor the blocking pool) and reports only one
// line on standard error.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "virtualfs/ftp/ftp_session.hpp"
#include "virtualfs/remote/remote_frame.hpp"

namespace virtualfs::remote {


// The last component of `path`, trailing slashes ignored; "downloaded_file" when there is none
// (empty, "/", or ending in "..").
std::string download_file_name(std::string_view path);

// The user's download folder (XDG_DOWNLOAD_DIR from the environment, else from user-dirs.dirs;
// the home folder itself means none), else the system's temporary folder.
std::filesystem::path download_folder();

// `dir` and `name` joined with one "/"; a `name` beginning with "/" stands alone. Invalid
// UTF-8 is replaced.
std::string join_remote_path(std::string_view dir, std::string_view name);

// Writes the channel's chunks to a temporary file beside `target` and renames it over
// `target` at the end marker, so a failed download keeps any file already there. An error
// message or a channel closed before the end marker fails, as does any I/O error (its system
// text). Blocks: run it on the job's thread.
[[nodiscard]] Expected<void> write_download(const std::filesystem::path& target,
                                            remote::ChunkChannel& channel);

// Called with the finished download; the default is dialogs::open_downloaded_file.
using Opener = std::function<void(const std::filesystem::path&)>;
void open_downloaded_file(const std::filesystem::path& file);

// "[error] Download Error: {text}" / "[info] Download Complete: Successfully downloaded file
// to {path}" / "[error] Upload Error: {text}", through the message catalogue.
void report_download_error(std::ostream& out, std::string_view text);
void report_download_success(std::ostream& out, const std::filesystem::path& target);
void report_upload_error(std::ostream& out, std::string_view text);

// The whole FTP download job, blocking: fetch `path` into `target`, report, open on success.
void run_ftp_download_job(const fs_ftp::Login& login, const std::string& path,
                          const std::filesystem::path& target, std::ostream& report,
                          const Opener& opener);
// The whole FTP upload job, blocking: reports failures only.
void run_ftp_upload_job(const fs_ftp::Login& login, const std::string& remote_target,
                        const std::string& local_path, std::ostream& report);

// Detached jobs on threads of their own, reporting to standard error.
void start_ftp_download_job(fs_ftp::Login login, std::string path, std::filesystem::path target);
void start_ftp_upload_job(fs_ftp::Login login, std::string remote_target, std::string local_path);

}  // namespace virtualfs::remote
