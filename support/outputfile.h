#pragma once

// One output file of a command, produced so that no failure, crash or concurrent run leaves a
// partial or mixed file under its name.
//
// The name given is resolved first: symbolic links are followed to the file they name, which is
// the one replaced. The content is written to a working file: for a regular (or new) target a
// temporary with a unique random name in the target's directory, created exclusively and never
// through a link; for an existing target that is not a regular file (a device, a FIFO) a
// temporary in the system's temporary directory, since nothing may be created beside a device.
// Commit() then either renames the temporary over the target, carrying over the mode and, where
// permitted, the owner and group of the file it replaces, or copies the content into the
// non-regular target, which is never replaced. The destructor, and the exit of the process
// before Commit(), remove the working file.
//
// The rename replaces the target's directory entry: other hard links to the former file keep
// the former content.

#include <cstddef>
#include <string>
#include <sys/stat.h>

#include "support/kverr.h"
#include "support/noncopyable.h"

namespace binforge {

class OutputFile : private noncopyable {
public:
    OutputFile() = default;
    ~OutputFile();

    // Resolves `target` and creates the empty working file, open for writing.
    KvErr Open(const std::wstring& target);
    // The working file: written by name or through Fd() until Commit().
    const std::wstring& Path() const { return m_work; }
    int Fd() const { return m_fd; }
    // The name given to Open.
    const std::wstring& Target() const { return m_target; }

    // Appends bytes to the working file.
    KvErr Write(const void* data, size_t size);
    // Flushes the working file to disk and puts it in place. Called once.
    KvErr Commit();
    // Removes the working file; the target stays as it was.
    void Discard();

    // The message with the working file's name replaced by the target's: the working file is
    // gone when the message is read.
    std::wstring Explain(const std::wstring& message) const;

private:
    KvErr CommitRegular();
    KvErr CommitDirect();

    std::wstring m_target; // as given
    std::wstring m_final;  // after following symbolic links
    std::wstring m_work;   // the working file
    int m_fd = -1;
    bool m_direct = false;   // the target exists and is not a regular file
    bool m_replaces = false; // a regular file exists under m_final
    struct stat m_old {};    // that file, when m_replaces
};

} // namespace binforge
