#pragma once

// One output file of a command, produced so that no failure, crash, signal, concurrent run or
// other user of a shared directory leaves a partial, mixed or misdirected file.
//
// Open() resolves the name one directory at a time through directory descriptors. A symbolic
// link on the way is followed only when it belongs to the user running the program or to the
// owner of the directory that holds it (another user's link in a shared directory is refused,
// naming the link); whatever is replaced or removed later is reached through the directory
// descriptor opened here, never through the name again.
//
// - A regular file or a new name: the content goes to a working file ".fwpost-XXXXXXXXXXXX"
//   (unique random name ending in a check of its letters, created exclusively) in the output's
//   directory, held under an exclusive flock while the run lives. Commit renames it over the
//   name, carrying over the mode, the access ACL, the user.* and security.* attributes and,
//   where permitted, the owner and group of the file it replaces.
// - An existing device: the content is buffered in an unnamed temporary file and copied into
//   the device at Commit; the node itself is never replaced.
// - /dev/stdout, /dev/stderr, /dev/fd/N: the content is buffered the same way and written to
//   that descriptor of the process at Commit (so `>> log` appends).
// - An existing FIFO, directory or socket is refused: a run never waits for a reader.
//
// Working files are removed by Discard, the destructor, the exit of the process and the signals
// TERM, HUP, PIPE, INT and QUIT (which then end the process as they would have). Working files
// that a killed run left behind are removed by a later run that writes into the same directory,
// when their names are the tool's, they are its user's and no process holds them.

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/kverr.h"
#include "support/noncopyable.h"

namespace binforge {

class OutputFile : private noncopyable {
public:
    OutputFile() = default;
    ~OutputFile();

    // Resolves `target` and creates the empty working file, open for writing.
    KvErr Open(const std::wstring& target);
    // The working file, for messages and for the ELF library: written through Fd() until
    // Commit. Explain() turns it back into the target's name.
    const std::wstring& Path() const { return m_work; }
    int Fd() const { return m_fd; }
    // The name given to Open.
    const std::wstring& Target() const { return m_target; }

    // The output replaces one of `inputs` in place: its content and the rename are then flushed
    // to disk, since the rename removes the only copy of that input. Other outputs are not
    // synced; the rename alone keeps readers from ever seeing a partial file.
    void SyncIfReplacing(const std::vector<std::wstring>& inputs);

    // Appends bytes to the working file.
    KvErr Write(const void* data, size_t size);
    // Puts this one output in place: CommitOutputs({this}).
    KvErr Commit();
    // Removes the working file; the target stays as it was.
    void Discard();

    // The message with the working file's name replaced by the target's: the working file is
    // gone when the message is read.
    std::wstring Explain(const std::wstring& message) const;
    // "name: message", explained; the name once when the message already begins with it.
    std::wstring Report(const std::wstring& name, const std::wstring& message) const;

private:
    friend KvErr CommitOutputs(const std::vector<OutputFile*>& outputs, size_t* failed);
    enum class Kind { NONE, RENAME, DEVICE, DESCRIPTOR };

    // How PutInPlace put the output in place, for TakeBack and Settle.
    enum class Placed { NONE, EXCHANGED, CREATED, RENAMED };

    KvErr OpenWorkingFile();
    KvErr Prepare();
    KvErr Deliver();
    KvErr CloseWorkingFile();
    KvErr CheckReplaceable() const;
    KvErr PutInPlace();
    bool TakeBack();
    void Settle();
    KvErr CopyTo(int out);
    KvErr Fail(const wchar_t* what, int error) const;

    std::wstring m_target; // as given
    std::wstring m_work;   // the working file, for messages
    Kind m_kind = Kind::NONE;
    int m_dir = -1;          // RENAME, DEVICE: the directory that holds the output's name
    std::string m_name;      // ... and that name in it
    std::string m_workName;  // RENAME: the working file's name in m_dir
    int m_descriptor = -1;   // DESCRIPTOR: the descriptor written at Commit
    int m_fd = -1;           // the working file
    int m_slot = -1;         // its entry in the table the signal handlers clean up
    bool m_replaces = false; // a regular file exists under the name
    bool m_sync = false;
    Placed m_placed = Placed::NONE;
    int m_oldHold = -1;   // the replaced file, locked while it is kept for TakeBack
    struct stat m_old {}; // that file or device
};

// Puts every output in place once all of them are complete: devices and descriptors are
// written first (the failures most likely), then the working files are renamed. Before the
// first rename every file to be replaced is checked (not a directory, not immutable, replaceable
// by this user); a rename that fails anyway undoes the renames before it, each earlier file
// having been kept under the working file's name, so the files stay as they were. The signals
// that end a run are held from the first rename to the last. With more than one output, the
// renames happen under a lock per output directory, so the outputs of two concurrent runs never
// mix. On failure `*failed` (when not null) is the index of the output that failed; every
// working file is discarded. Devices and descriptors written before stay written.
KvErr CommitOutputs(const std::vector<OutputFile*>& outputs, size_t* failed);

// Removes the regular file that `name` leads to (links followed under the same rule as
// Open), so an older output cannot pass for the result of a failed run. Devices, FIFOs,
// directories, descriptors and refused links stay.
void RemoveOutputFile(const std::wstring& name);

// The descriptor that /dev/stdout, /dev/stderr or /dev/fd/N names; -1 for any other name.
int OutputDescriptor(const std::wstring& name);

// For /dev/stdout, /dev/stderr and /dev/fd/N: refused when the descriptor was not open when
// the process started (see SecureStandardDescriptors) or is not open for writing. Any other
// name passes.
KvErr CheckOutputDescriptor(const std::wstring& name);

// Where a name leads, to tell whether two names are one file: the descriptor it names, the
// directory and final name it resolves to (links followed under the rule of Open), and the file
// it is when it exists (links followed as any open would). A name that does not resolve (a
// missing directory, a refused link) is known by its text only.
struct FileIdentity {
    std::wstring text;
    int descriptor = -1;
    bool located = false; // dirDev, dirIno and name are known
    dev_t dirDev = 0;
    ino_t dirIno = 0;
    std::string name;
    bool exists = false; // dev, ino and mode are known
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
};
FileIdentity IdentifyFile(const std::wstring& name);
// True when writing one of the names would write, replace or create the file the other names.
bool SameFileIdentity(const FileIdentity& a, const FileIdentity& b);
// True when the name is written into rather than replaced: a descriptor, or an existing device,
// FIFO or socket. Such a name takes one file's bytes, never several files.
bool IsStreamOutput(const FileIdentity& file);

// Called first in main, before any file is opened. Notes which descriptors the process was
// started with, so that an output named /dev/stdout, /dev/stderr or /dev/fd/N is written only
// when that descriptor was open for writing then (a closed one would otherwise be taken by the
// first file the run opens, and the output would land in it); and opens /dev/null on 0, 1 and
// 2 when closed, so no file of the run takes their numbers. With 1 closed, the console lines
// go to standard error.
void SecureStandardDescriptors();

} // namespace binforge
