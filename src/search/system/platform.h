#pragma once

// The few operating-system calls that neither the standard library nor
// Boost.Filesystem offer: opening a file without blocking, asking what it is,
// reading it in chunks, and telling two directories apart by identity. Paths
// of any length work, including those longer than the system takes whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace trawler {

// Path text is the tool's own spelling of paths (the walk's, the options'):
// on Linux the bytes of names as the system gives them; on Windows UTF-8, so
// that every name the system lists, whatever its characters, reaches its file
// again. The calls below take and give it; these convert at the edges.

// The program's arguments as text, exactly as typed. On Windows they are taken
// from the system's UTF-16, not from argv, whose narrow text would hold the
// ANSI code page's best-fit look-alikes with no sign of it.
std::vector<std::string> programArguments(int argc, char** argv);
// A path argument's text as path text. On Windows the long-form prefix
// (\\?\ before a drive, \\?\UNC\ before a share) is dropped, since every
// call adds it.
std::string pathTextFromArgument(const std::string& text);
// Has Boost.Filesystem's narrow paths take path text; once, at start.
void usePathTextInBoost();
// Path text as shown to the user, converted into room where it must be (on
// Windows into the ANSI code page); exact is false when what is shown does
// not name the file exactly.
std::string_view shownPath(std::string_view text, std::string& room, bool& exact);
// Text in the ANSI code page with no best-fit look-alikes: each character the
// code page lacks becomes '?', which no Windows name may hold, so the result
// never spells another real name. False when it cannot hold the text exactly.
// Linux has no such code page: text is given back as it is.
bool ansiText(std::string_view text, std::string& ansi);
// The ANSI code page's number, for messages; 0 where there is none (Linux).
unsigned ansiCodePage();

// The canonical absolute path of what path names, links resolved. On Windows
// as the file system spells it (upper-case drive letter, each name in its
// on-disk case), without the long-form prefix (\\?\UNC\ given back as \\),
// reached through the long form, so names ending in a dot or a space and
// paths beyond MAX_PATH resolve as well.
std::error_code canonicalPath(const std::string& path, std::string& canonical);

// Opens path for writing, in text mode, replacing what it held; nullptr and
// errno set on failure.
std::FILE* openForWriting(const std::string& path);
// Whether a text-mode stream writes each line end as two bytes ("\r\n", on
// Windows): what it writes is then longer than what it was given.
#ifdef _WIN32
inline constexpr bool kTextLineEndsDoubled = true;
#else
inline constexpr bool kTextLineEndsDoubled = false;
#endif
// Why a write to stream failed, from errno (fallback where the C library set
// none): std::errc::broken_pipe on every system when the reader of a pipe has
// left (on Windows the C runtime says EINVAL for a pipe being closed).
std::error_code writeError(std::FILE* stream, std::errc fallback);

// Whether stream is a terminal (on Windows: a console).
bool isTerminal(std::FILE* stream);
// How many columns the terminal that stream writes to has; 0 if unknown.
std::size_t terminalColumns(std::FILE* stream);

#ifdef _WIN32
// Windows only: path text shown (showPath: ansiText's conversion), and the
// long (\\?\) wide form of path text, as the system's wide calls take it.
bool showPath(std::string_view text, std::string& shown);
std::wstring systemPath(const std::string& text);
#endif

// Whether the system's file systems take names that differ only in the case
// of their letters for one name (Windows), so that name globs should too.
bool namesIgnoreCase();
// The code page a narrow program takes its arguments in, where the tool's own
// text is another (on Windows, the ANSI code page against UTF-8): named for
// messages, as "the ANSI code page (1252)"; empty where the two are one.
std::string argumentCodePage();
// Text as that code page gives it, with no best-fit look-alike; false when
// the code page cannot hold it exactly. Elsewhere the text itself.
bool textInArgumentCodePage(std::string_view text, std::string& converted);

// Identifies a file system object independently of the name it is reached by.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& id) const {
        return static_cast<std::size_t>(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
    }
};

// The identity of the object the path names, following symbolic links.
std::error_code identify(const std::string& path, FileIdentity& identity);
// A number for the file system the path lies on that every machine mounting
// it gives alike (Linux: statfs's f_fsid), unlike the device number, which
// is each machine's own; 0 where the system offers none.
std::error_code fileSystemId(const std::string& path, std::uint64_t& id);

// A file's identity together with what changes whenever its contents may
// have: size, and modification and change times to the nanosecond. Equal
// stamps taken at two moments mean the file was not written in between,
// unless both writes fell within one tick of the change time's clock.
struct FileStamp {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool regular = false;
    bool operator==(const FileStamp&) const = default;
};

// Whether stamps are available at all on this system.
bool stampsSupported();
// The wall clock, in nanoseconds since 1970, as file times are kept.
std::int64_t wallClockNs();
// See InputFile::settleMappedWrites.
inline constexpr std::int64_t kUnboundedWindow = INT64_MAX;
// Windows writes a mapped file's modified pages, and sets its times, lazily
// and at no stated bound; taken as at most this long.
inline constexpr std::int64_t kLazyTimesWindowNs = std::int64_t{3600} * 1000000000;
// The system's write-back window: how long a dirty page may stay unwritten
// (Linux: dirty_expire_centisecs plus one dirty_writeback_centisecs period,
// 30 s + 5 s where /proc does not say; kUnboundedWindow if periodic
// write-back is off).
std::int64_t writeBackWindowNs();

// What lets this process read a file whatever its permissions, asked once:
// on Linux, CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH in its effective set (as
// root has unless dropped), and its user, whose own files its owner bits
// decide (an access list's owner entry is those bits). Windows tells neither:
// nothing is known readable there without opening it.
struct ReadAccess {
    bool everyFile = false;
    bool known = false;  // user is this process's
    std::uint32_t user = 0;
};
ReadAccess readAccess();

// What a directory listing or a status query says an object is.
enum class FileType { Unknown, Regular, Directory, Symlink, Other };

// The type of the object the path names: the object a symbolic link leads to
// when follow is set, the link itself otherwise.
std::error_code fileType(const std::string& path, bool follow, FileType& type,
                         FileIdentity& identity);

// Gives each of the standard descriptors (input, output, error) that is not
// open the null device, so that no file the run opens later takes its place:
// a results file opened as descriptor 2 would receive the warnings. Call
// first thing, before anything is opened. False if one could not be given.
bool makeStandardDescriptorsSafe();

// The number of processors this process may run on; at least 1.
unsigned availableProcessors();

// How many files the process may hold open at once.
std::size_t openFileLimit();

// How many more the calling thread may open now: the limit less the
// descriptors below it that are open already (the standard three, the results
// file, any the caller left open).
std::size_t freeDescriptors();

// Whether each thread that detaches its descriptor table (see
// detachDescriptorTable) may open freeDescriptors() files of its own; if not,
// all threads share those.
bool descriptorTablesPerThread();

// The address space the process may use, in bytes: its limit (RLIMIT_AS), or
// on Windows what a process of this build can address; UINT64_MAX if unbounded.
std::uint64_t addressSpaceLimit();

// Under a limit on the process's address space, keeps the memory allocator
// from reserving more of it than the limit allows (glibc reserves 64 MiB for
// each thread's arena, whatever the thread uses). Call before threads start.
void fitAllocatorToAddressSpace();

// Gives the calling thread a file descriptor table of its own, where the
// system allows it, so threads that open and close many files do not contend
// for one table. Descriptors the thread opens afterwards are its own alone.
void detachDescriptorTable();

// The identity of an open C stream's file.
std::error_code identify(std::FILE* stream, FileIdentity& identity);

// Whether an open C stream writes to a regular file (on Windows: a disk file).
bool isRegularFile(std::FILE* stream);

// Whether both open C streams are terminals, and the same one (on Windows: both
// the console, since a process has one).
bool sameTerminal(std::FILE* one, std::FILE* other);

// Cuts an open C stream's file to size bytes.
std::error_code truncateFile(std::FILE* stream, std::uint64_t size);

// A new file at path, opened for writing in binary; fails (file_exists) if
// anything is there already, so a name of one's own is never another's file.
std::error_code createNewFile(const std::string& path, std::FILE*& stream);
// Like createNewFile, for a file only its owner may read or write (Windows:
// as the directory's permissions give), held so while open that
// removeAbandoned can tell its writer is still at work.
std::error_code createPrivateFile(const std::string& path, std::FILE*& stream);
// Appends bytes to the existing file path names, in one write, if it is a
// regular file of this user's that only its owner may read or write (Windows:
// any); held as createPrivateFile holds its file meanwhile, so that appenders
// take turns. On a failure the file is cut back to where it ended.
std::error_code appendToPrivateFile(const std::string& path, std::string_view bytes);
// Removes the file path names if it is this user's, last changed before
// beforeNs, and no one holds it as createPrivateFile does: what a writer that
// was killed left. True if it was removed.
bool removeAbandoned(const std::string& path, std::int64_t beforeNs);
// Whether the file path names belongs to another user than the one running.
// Windows tells no owner: never so there.
std::error_code ownedByAnotherUser(const std::string& path, bool& another);
// Renames from to to, replacing what to names, in one step: a reader of to
// sees the old file or the new one.
std::error_code replaceFile(const std::string& from, const std::string& to);
// Removes the file path names.
std::error_code removeFile(const std::string& path);

// The entries of one directory, in the order the system lists them, without
// "." and "..". The listing's own type is given where the system knows it
// (Unknown otherwise, and for entries reached through links as for others).
class DirectoryHandle;

class DirectoryReader {
  public:
    struct Entry {
        std::string name;
        FileType type = FileType::Unknown;
        // The entry's inode on the directory's device, where the listing gives it.
        std::uint64_t inode = 0;
        bool hasInode = false;
    };

    DirectoryReader() = default;
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // Opens the directory path names. A listing gives a canonical path,
    // which leads through no symbolic link: on Linux a link met on the way,
    // put there since, fails the open with ELOOP rather than being followed,
    // so that the caller resolves it and names what it reaches canonically.
    std::error_code open(const std::string& path);
    // Opens the directory at relative below an open directory: a path of one
    // or more names, so a directory deep in a tree is not looked up from the
    // root again. Links are refused on the way as by open.
    std::error_code openIn(const DirectoryHandle& dir, const std::string& relative);
    // The same, telling whether the way there crossed no mount point, so the
    // directory is on dir's file system: withinMount false when it did, or
    // when the system cannot tell.
    std::error_code openIn(const DirectoryHandle& dir, const std::string& relative,
                           bool& withinMount);
    // Hands the open directory over to handle, for opening what lies below it;
    // the listing is over.
    void keepOpen(DirectoryHandle& handle);
    // The identity of the open directory itself.
    std::error_code identity(FileIdentity& identity) const;
    // Whether a read of a file in this directory that returns fewer bytes than
    // asked means its end: only on local file systems known to behave so. On
    // any other (procfs, sysfs, FUSE, network file systems, anything unknown)
    // data may come in pieces, and only a read that returns nothing ends a file.
    bool shortReadEndsFile() const;
    // Whether, on this directory's file system, every directory has the
    // device of the file system and the inode its parent's listing gives for
    // it, unless it is a mount point: true only for local file systems known
    // to behave so (not btrfs, whose subvolumes have devices of their own).
    bool listsOwnInodes() const;
    // What the entry called name is, asked of the open directory (see
    // fileType): no path is looked up from the root, however deep it lies.
    std::error_code entryType(const std::string& name, bool follow, FileType& type,
                              FileIdentity& identity) const;
    // The canonical path of what the entry called name leads to, links
    // resolved, with what it is; path is the open directory's canonical
    // path. Links are read relative to the directory held open, so neither
    // its depth nor its path's length matters, nor is it looked up again.
    std::error_code resolve(const std::string& path, const std::string& name,
                            std::string& canonical, FileType& type, FileIdentity& identity) const;
    // Fills entry with the next one and returns true; false at the end or on a
    // failure, which error then holds.
    bool next(Entry& entry, std::error_code& error);
    // Closes the directory, keeping the place of the next entry, so that a
    // listing that waits holds no descriptor; resume opens it again by path
    // and goes on from there. resume fails (a stale handle) if the path leads
    // to another directory by then.
    void suspend();
    std::error_code resume(const std::string& path);

  private:
    void* handle_ = nullptr;
};

// A directory held open so that files in it can be opened by name alone,
// which spares the system resolving the whole path again for each file.
class DirectoryHandle {
  public:
    DirectoryHandle() = default;
    ~DirectoryHandle();
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    std::error_code open(const std::string& path);
    // Opens the directory at relative below at, which may be this handle.
    std::error_code openIn(const DirectoryHandle& at, const std::string& relative);
    void close();
    bool isOpen() const;

    // The stamp of the file called name in this directory, links followed as
    // InputFile::openIn follows them, from one status query and without
    // opening it; readable tells whether access lets this process read it by
    // its permissions (a security module may still refuse it). Windows: not
    // supported, a file's stamp is taken on the open file.
    std::error_code entryStamp(const char* name, const ReadAccess& access, FileStamp& stamp,
                               bool& readable) const;

  private:
    friend class InputFile;
    friend class DirectoryReader;
    std::string path_;  // Windows: opens by whole path only, so the handle is its path
    int handle_ = -1;   // Linux
};

// Names a file that one thread holds open, so that any thread of the process
// can open that very file again, whatever descriptor table each has: never
// what a path names by then. Valid while the holder keeps its file open.
struct OpenFileReference {
    std::uint64_t holder = 0;   // the thread that holds it (Linux: its thread id)
    std::intptr_t handle = -1;  // its descriptor or handle there
    FileIdentity identity;
};

// A file opened for reading; closed when destroyed.
class InputFile {
  public:
    enum class Mode {
        // Any kind of file, read until its end (a pipe given as the pattern file works).
        Blocking,
        // Never waits on opening; only regular files may then be read.
        NonBlocking,
    };

    InputFile() = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    InputFile& operator=(InputFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::error_code open(const std::string& path, Mode mode);
    // Opens the file called name in an open directory.
    std::error_code openIn(const DirectoryHandle& dir, const char* name, Mode mode);
    // Like openIn, but only if the system can open the file without reading
    // the disk: std::errc::operation_would_block otherwise, so that files whose
    // opening waits can be gathered and asked for together. Where the system
    // cannot tell, supported is set to false and the file is opened as by openIn.
    std::error_code openInIfCached(const DirectoryHandle& dir, const char* name, Mode mode,
                                   bool& supported);
    // Asks the system to start reading the first length bytes in the
    // background; a hint only.
    void prefetch(std::uint64_t length) const;
    // Opens the file a reference names (see OpenFileReference), on any thread;
    // fails (a stale handle) if what it reaches is not that file.
    std::error_code reopen(const OpenFileReference& reference);
    void close();
    bool isOpen() const { return handle_ >= 0; }

    // Names this open file for reopen; on the thread that opened it.
    std::error_code reference(OpenFileReference& reference) const;

    // Whether the open file is a regular file, and its size if so.
    std::error_code regularFileSize(bool& regular, std::uint64_t& size) const;
    // Like regularFileSize, with the file's identity as well.
    std::error_code describe(bool& regular, std::uint64_t& size, FileIdentity& identity) const;
    // The open file's stamp (see FileStamp).
    std::error_code stamp(FileStamp& stamp) const;
    // Its stamp wherever it lies, trusted or not: to look up against the
    // ones recorded.
    std::error_code lookupStamp(FileStamp& stamp) const;
    // A write through a shared mapping into a page that is already dirty
    // changes neither of the file's times: they change when a clean page is
    // first written. So a file's stamp may stay the same over such writes
    // for as long after its times last changed as its pages may stay dirty.
    // Writes the open file's dirty pages back where the system can, after
    // which every such write changes the times again, and gives 0; where it
    // cannot, that time: the system's write-back window (Linux: dirty_expire
    // and dirty_writeback from /proc/sys/vm; Windows: kLazyTimesWindowNs), or
    // kUnboundedWindow where pages are never written back (tmpfs). Whether
    // the file system is one of those is asked once per device, the one of
    // the file's stamp: memo keeps the answer for the caller's next file.
    struct FileSystemMemo {
        std::uint64_t device = 0;
        bool known = false;
        bool pagesStay = false;  // never written back
    };
    std::int64_t settleMappedWrites(std::uint64_t device, FileSystemMemo& memo) const;

    // Reads up to length bytes at the current position; 0 at end of file.
    // Interrupted reads are retried.
    std::error_code read(char* buffer, std::size_t length, std::size_t& got);
    // Reads up to length bytes at offset without moving the current position.
    std::error_code readAt(char* buffer, std::size_t length, std::uint64_t offset,
                           std::size_t& got) const;

  private:
    int handle_ = -1;
};

}  // namespace trawler
