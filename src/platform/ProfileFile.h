#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

namespace platform {

// Profile-string files: "[Section]" lines and "key=value" lines, read as
// Windows' GetPrivateProfileStringA reads them. Section and key names compare
// without regard to letter case (blanks around them ignored); a value is what
// lies between the first "=" and the end of its line (LF or CR LF), blanks
// around it trimmed and then one pair of surrounding quotes (both " or both ')
// stripped. Lines starting with ";" or "#" are comments. Only the first section
// of a name is searched, and in it the first line of the key counts. Relative
// paths are taken from the current directory.

// Copies the value of key in section into buffer, cut to size - 1 characters and
// always terminated; a missing file, section or key yields defaultValue (null:
// empty; trailing blanks dropped, quotes stripped like a value's), and so does
// a file of bytes that are no text (ProfileText). Returns the number of
// characters copied. A quoted value cut by the buffer loses its last character
// when the buffer holds it with its closing quote but not the terminator, as
// the system reader does.
int GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer, int size,
                            const char* path);

// Sets key in section to value: replaced in place, or appended at the end of its
// (first) section, which is created (like the file) when missing; a null value
// removes the key from every section of the name. A value that the reader
// would trim or strip quotes from is written in quotes, so that it reads back
// as given. Every other line stays as it was. The file is replaced whole through
// a temporary file and a rename, with writers serialised across threads and
// processes, so readers see the old or the new file and no write is lost.
// New lines take the file's line ending (CR LF or LF). Returns false when
// nothing was written (bad arguments or a file error); names and values may not
// hold line breaks, a section may not hold "]", a key may not hold "=" nor
// start with "[", ";" or "#". Removing a key that is not there succeeds and
// leaves the file alone.
// A file that is there but holds no settings file (ProfileText: bytes that
// are not text, or text without a "[section]" or "key=value" line) is never
// written: false, and the file stays as it was.
bool WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path);

// WritePrivateProfileString with the reason of a failure.
enum class ProfileWrite {
    kWritten,      // written, or nothing to change
    kNotSettings,  // the file holds something else than settings: left alone
    kFailed,       // bad arguments or a file error
};
ProfileWrite WriteProfileEntry(const char* section, const char* key, const char* value, const char* path);

}  // namespace platform
