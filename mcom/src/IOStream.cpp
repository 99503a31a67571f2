/*
 * Feeds a standard stream from a descriptor through one heap buffer, refilled once its bytes are
 * used up.
 */
#include "mcom/IOStream.h"
#include <unistd.h>

namespace mcom {

namespace file_details {

FileBuffer::FileBuffer(int fd) : fd_(fd), buffer_(new char[kSize]) {}

FileBuffer::~FileBuffer() {
    if (fd_ >= 0) ::close(fd_);
    delete[] buffer_;
}

FileBuffer::int_type FileBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n = ::read(fd_, buffer_, kSize);
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
}

} // namespace file_details

// FileBuffer is the first base, so the buffer is already built when std::iostream receives its
// address.
IOStream::IOStream(FileDescriptor&& fd)
    : file_details::FileBuffer(fd.release()), std::iostream(static_cast<file_details::FileBuffer*>(this)) {}

} // namespace mcom
