// Reads string values from an XML property list (the bundle Info.plist files).
#ifndef KRX_PLIST_H
#define KRX_PLIST_H

#include <string>

// The string value of key in the top-level dictionary of the XML property list
// at path; empty when the file cannot be read or the key has no string value.
std::string KrxPlistString(const std::string& path, const std::string& key);

// The string value of key inside the dictionary that the top-level key dictKey holds.
std::string KrxPlistDictString(const std::string& path, const std::string& dictKey, const std::string& key);

// The executable a bundle directory runs: Contents/MacOS/<CFBundleExecutable>,
// or Contents/MacOS/<stem of the bundle name> when the plist names none.
std::string KrxBundleExecutable(const std::string& bundlePath);

#endif
