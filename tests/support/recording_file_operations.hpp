// The real file layer with a log of what it did and a stop switch: a chosen
// call fails, and with `crash` set every call after it fails too, as if the
// process had died there. The log names each step and its path, so a test can
// read what was flushed, and in which order, before something counted.
#pragma once

#include "platform/fs/file_operations.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::testing {

class RecordingFileOperations final : public platform::fs::FileOperations {
public:
    using FileStep = platform::fs::FileStep;
    using Path = std::filesystem::path;

    struct Entry {
        FileStep step;
        Path path;  // the file or folder; for renames and copies the target
        bool operator==(const Entry&) const = default;
    };

    // The `nth` call (1-based) of `step` whose path ends in `suffix` fails
    // with EIO; with `crash`, every later call fails as well.
    void stop_at(FileStep step, std::string suffix, bool crash = true, int nth = 1) {
        std::lock_guard lock(mutex_);
        stop_ = Stop{step, std::move(suffix), crash, nth};
    }
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return crashed_ || fired_;
    }
    std::vector<Entry> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void clear_log() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    // The log's entries of one step, in order.
    std::vector<Path> paths_of(FileStep step) const {
        std::lock_guard lock(mutex_);
        std::vector<Path> out;
        for (const auto& e : log_)
            if (e.step == step) out.push_back(e.path);
        return out;
    }
    // The bytes of every write that succeeded so far.
    std::uint64_t bytes_written() const {
        std::lock_guard lock(mutex_);
        return bytes_written_;
    }
    // Runs before every call, outside the layer's lock (a test may block there).
    std::function<void(FileStep, const Path&)> before_step;

    std::expected<int, std::error_code> open(const Path& path, int flags, mode_t mode) override {
        if (auto ec = step(FileStep::Open, path)) return std::unexpected(ec);
        auto fd = FileOperations::open(path, flags, mode);
        if (fd) {
            std::lock_guard lock(mutex_);
            open_[*fd] = path;
        }
        return fd;
    }
    void close(int fd) override {
        {
            std::lock_guard lock(mutex_);
            open_.erase(fd);
        }
        FileOperations::close(fd);
    }
    std::error_code write_at(int fd, std::uint64_t offset, std::string_view bytes) override {
        if (auto ec = step(FileStep::Write, path_of(fd))) {
            // A torn write: part of the bytes landed before the failure.
            if (!bytes.empty()) (void)FileOperations::write_at(fd, offset, bytes.substr(0, (bytes.size() + 1) / 2));
            return ec;
        }
        auto written = FileOperations::write_at(fd, offset, bytes);
        if (!written) {
            std::lock_guard lock(mutex_);
            bytes_written_ += bytes.size();
        }
        return written;
    }
    std::error_code flush(int fd) override {
        if (auto ec = step(FileStep::Flush, path_of(fd))) return ec;
        return FileOperations::flush(fd);
    }
    std::error_code data_sync(int fd) override {
        if (auto ec = step(FileStep::DataSync, path_of(fd))) return ec;
        return FileOperations::data_sync(fd);
    }
    std::error_code full_sync(int fd) override {
        if (auto ec = step(FileStep::DataSync, path_of(fd))) return ec;
        return FileOperations::full_sync(fd);
    }
    std::error_code directory_sync(const Path& directory) override {
        if (auto ec = step(FileStep::DirectorySync, directory)) return ec;
        return FileOperations::directory_sync(directory);
    }
    std::error_code truncate(int fd, std::uint64_t length) override {
        if (auto ec = step(FileStep::Truncate, path_of(fd))) return ec;
        return FileOperations::truncate(fd, length);
    }
    std::expected<std::optional<std::uint64_t>, std::error_code> length(const Path& path) override {
        if (auto ec = step(FileStep::Length, path)) return std::unexpected(ec);
        return FileOperations::length(path);
    }
    std::error_code remove(const Path& path) override {
        if (auto ec = step(FileStep::Remove, path)) return ec;
        return FileOperations::remove(path);
    }
    std::error_code remove_all(const Path& path) override {
        if (auto ec = step(FileStep::Remove, path)) return ec;
        return FileOperations::remove_all(path);
    }
    std::error_code rename(const Path& from, const Path& to) override {
        if (auto ec = step(FileStep::Rename, to)) return ec;
        return FileOperations::rename(from, to);
    }
    std::error_code rename_no_replace(const Path& from, const Path& to) override {
        if (auto ec = step(FileStep::Rename, to)) return ec;
        return FileOperations::rename_no_replace(from, to);
    }
    std::error_code copy_file(const Path& from, const Path& to) override {
        if (auto ec = step(FileStep::Copy, to)) return ec;
        return FileOperations::copy_file(from, to);
    }

private:
    struct Stop {
        FileStep step;
        std::string suffix;
        bool crash;
        int nth;
    };

    Path path_of(int fd) const {
        std::lock_guard lock(mutex_);
        auto it = open_.find(fd);
        return it == open_.end() ? Path() : it->second;
    }

    std::error_code step(FileStep s, const Path& path) {
        if (before_step) before_step(s, path);
        std::lock_guard lock(mutex_);
        const auto eio = std::make_error_code(std::errc::io_error);
        if (crashed_) return eio;
        if (stop_ && stop_->step == s && path.native().ends_with(stop_->suffix) && --stop_->nth == 0) {
            fired_ = true;
            crashed_ = stop_->crash;
            stop_.reset();
            return eio;
        }
        log_.push_back({s, path});
        return {};
    }

    mutable std::mutex mutex_;
    std::optional<Stop> stop_;
    bool crashed_ = false;
    bool fired_ = false;
    std::map<int, Path> open_;
    std::uint64_t bytes_written_ = 0;
    std::vector<Entry> log_;
};

} // namespace tovalo::testing
