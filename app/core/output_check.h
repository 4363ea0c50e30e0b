// Checks of the output file before an encode, and the repair of a system
// stream whose encode did not complete.
#pragma once
#include <cstdint>
#include <string>

class QWidget;

enum OutputFileCode {
    kOutputOk = 0,
    kOutputExists = 600,
    kOutputFolderMissing = 601,
    kOutputFolderNotCreated = 602,
    kOutputBadPath = 603,
    kOutputTooManyFiles = 604,
    kOutputAccessDenied = 605,
    kOutputReadOnlyDevice = 606,
    kOutputWriteProtected = 607,
    kOutputDirectoryFull = 608,
    kOutputIoError = 609,
    kOutputInUse = 610,
    kOutputDiskFull = 611,
    kOutputFatal = 612
};

// Why opening a file failed, in the terms the output codes distinguish.
enum class FileErrorCause {
    None, BadPath, TooManyOpenFiles, AccessDenied, DirectoryFull, HardwareIo,
    SharingViolation, DiskFull, Other
};

enum class DriveKind { Fixed, Removable, CdRom };

// The operating-system side of the checks, replaceable by tests (which run as
// root and could not otherwise meet most of the causes).
struct OutputCheckSeam {
    // Opens path for writing, creating it, never truncating; closes it again.
    FileErrorCause (*probeWrite)(const std::string& path);
    DriveKind (*driveKind)(const std::string& path);
    // Asks whether a missing folder may be created (string 3413).
    bool (*askCreateFolder)(QWidget* owner, const std::string& folder);
    // Free bytes for the caller in the folder; false when it can't be asked.
    bool (*freeSpace)(const std::string& folder, uint64_t& freeBytes);
};
const OutputCheckSeam& defaultOutputCheckSeam();
void SetOutputCheckSeam(const OutputCheckSeam* seam);  // nullptr: the default one

// errno of a failed open() to the cause.
FileErrorCause FileErrorCauseFromErrno(int err);

int CheckOutputFile(const std::string& path, int overwriteAllowed, QWidget* owner,
                    int createWithoutAsking, int removeExisting);
int CreateOutputFolder(const std::string& path, QWidget* owner, int createWithoutAsking);
int CheckDiskSpace(const std::string& path, uint64_t needed, uint64_t* freeBytes);
// The path up to and including its last "/"; empty without one.
std::string GetDirectoryPart(const std::string& path);
// The mount point that holds the path (the drive of the path).
std::string GetDrivePart(const std::string& path);
// 1 repaired, -1 cannot be opened, -2 no usable pack, -5 too little behind it.
int FinishSystemStream(const std::string& path, int outputType);
