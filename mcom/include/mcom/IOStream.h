// A standard stream over a descriptor, for reading a tool's output line by
// line.
#pragma once
#include <iostream>
#include <streambuf>
#include "mcom/FileDescriptor.h"

namespace mcom {

namespace file_details {

// Reads the descriptor 4096 bytes at a time; no put area. An error reads as
// the end of the stream.
class FileBuffer : public std::streambuf {
public:
    explicit FileBuffer(int fd);
    ~FileBuffer() override;
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

protected:
    int_type underflow() override;

private:
    static constexpr size_t kSize = 4096;
    int fd_;
    char* buffer_;
};

} // namespace file_details

// Takes the descriptor over (the holder is left at -1).
class IOStream : private file_details::FileBuffer, public std::iostream {
public:
    explicit IOStream(FileDescriptor&& fd);
    ~IOStream() override = default;
    IOStream(const IOStream&) = delete;
    IOStream& operator=(const IOStream&) = delete;
};

} // namespace mcom
