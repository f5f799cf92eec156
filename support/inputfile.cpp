#include "support/inputfile.h"

#include "support/fileutil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binforge {

namespace {

void Wipe(std::string& s) {
    if (!s.empty())
        ::explicit_bzero(&s[0], s.size());
}

} // namespace

std::wstring SizeText(uint64_t bytes) {
    if (bytes >= MIB && bytes % MIB == 0)
        return std::to_wstring(bytes / MIB) + L" MiB";
    if (bytes >= KIB && bytes % KIB == 0)
        return std::to_wstring(bytes / KIB) + L" KiB";
    return std::to_wstring(bytes) + L" bytes";
}

KvErr ReadInputFile(const std::wstring& name, uint64_t cap, std::string& content) {
    Wipe(content);
    content.clear();
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one; it is refused below.
    const int fd = ::open(wstr_to_str(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return KvErr(KvErr::FAILURE, L"%s", std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return KvErr(KvErr::FAILURE, L"%s", std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            return KvErr(KvErr::FAILURE, L"%s", std::strerror(EISDIR));
        return KvErr(KvErr::FAILURE, L"not a regular file");
    }
    const auto tooLarge = [cap] {
        return KvErr(KvErr::FAILURE, L"larger than the %ls such a file can be",
                     SizeText(cap).c_str());
    };
    if (static_cast<uint64_t>(st.st_size) > cap) {
        ::close(fd);
        return tooLarge();
    }
    // One byte past the size the file had shows that it grew; a file whose size the system
    // does not know (some of /proc) grows the buffer, still never past the cap.
    std::string buffer(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t have = 0;
    for (;;) {
        const ssize_t got = readfd(fd, &buffer[have], buffer.size() - have);
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            Wipe(buffer);
            return KvErr(KvErr::FAILURE, L"%s", std::strerror(error));
        }
        have += static_cast<size_t>(got);
        if (have < buffer.size())
            break;
        if (have > cap) {
            ::close(fd);
            Wipe(buffer);
            return tooLarge();
        }
        std::string larger(static_cast<size_t>(std::min<uint64_t>(cap + 1, 2 * have + 4096)), '\0');
        std::memcpy(&larger[0], buffer.data(), have);
        Wipe(buffer);
        buffer.swap(larger);
    }
    ::close(fd);
    // Shrinking keeps the allocation, so no copy of the bytes is left behind.
    buffer.resize(have);
    content.swap(buffer);
    return KvErr();
}

bool LineReader::Next(std::string_view& line) {
    if (m_pos >= m_text.size())
        return false;
    size_t end = m_text.find('\n', m_pos);
    if (end == std::string_view::npos)
        end = m_text.size();
    line = m_text.substr(m_pos, end - m_pos);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    m_pos = end + 1;
    ++m_number;
    return true;
}

std::string PrintableText(const std::string& text, size_t limit) {
    std::wstring wide = str_to_wstr(text);
    const bool cut = wide.size() > limit;
    if (cut)
        wide.resize(limit);
    std::string out = wstr_to_str(EscapeControls(wide, false));
    if (cut)
        out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

} // namespace binforge
