// The update engine's fuzz bodies, shared with the unit test that replays
// what they found: the portal's answers, the package's version.xml, the
// protected token and a downloaded archive, each read as the engine reads it.
#ifndef ZENO_FUZZ_H
#define ZENO_FUZZ_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "HUpdaterBasic.h"
#include "HVellum.h"
#include "HZenoBlk.h"
#include "HZenoUpdate.h"

namespace zenofuzz {

// The extends-info and update-policy answers: byte 0 picks which (bit 0:
// update-policy), the rest is the body. A policy's task is also written back
// as the status file's text, and each package name turned into its paths.
inline void FuzzPortalAnswer(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return;
    }
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    HVellum::Value root;
    if (!root.Parse(body) || !root.IsObject()) {
        return;
    }
    if ((data[0] & 1) == 0) {
        std::string text;
        for (const char* key : {"username", "user_id", "tenant_id", "nimbrel_id"}) {
            root.Get(key, text);
        }
        return;
    }
    HZenoUpdate engine;
    engine.VersionInfoJsonToObject(root);
    HVellum::Value saved;
    engine.VersionInfoObjectToJson(saved);
    (void)saved.ToString();
    for (const VersionInfo& record : engine.m_versionInfoLists) {
        PackagePaths paths;
        std::string why;
        (void)GetPackagePaths("/tmp/zeno-fuzz-download", record, paths, &why);
    }
}

// A file of the input's bytes, for the readers that take a path.
class InputFile {
public:
    InputFile(const uint8_t* data, size_t size)
    {
        char tmpl[] = "/tmp/zenofuzzXXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) {
            m_path = tmpl;
            size_t off = 0;
            while (off < size) {
                const ssize_t w = write(fd, data + off, size - off);
                if (w <= 0) {
                    break;
                }
                off += static_cast<size_t>(w);
            }
            close(fd);
        }
    }
    ~InputFile()
    {
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A package's version.xml through everything that reads it after download.
inline void FuzzVersionXml(const uint8_t* data, size_t size)
{
    InputFile file(data, size);
    if (file.Path().empty()) {
        return;
    }
    HZenoUpdate engine;
    VersionInfo record;
    GetMessageFromVersionXml(file.Path(), record, engine);
    (void)GetInnerPackageName(file.Path());
    (void)GetComponentName(file.Path());
    (void)IsPackageNeedReboot(file.Path());
    (void)HUpdaterBasic::GetChipArchitectureFromPackage(file.Path());
    (void)HUpdaterBasic::IsValidChips(file.Path(), CHIP_X86_64);
}

// The launch link's protected token, decoded with the client's key store
// (HOME names the folder that holds it).
inline void FuzzToken(const uint8_t* data, size_t size)
{
    unsigned char plain[1024] = {};
    (void)HZenoBlk::DecodeClientToken(std::string(reinterpret_cast<const char*>(data), size), plain,
                                      sizeof plain - 1);
}

// A downloaded archive, unpacked under a small bound into a folder of its
// own: byte 0 bit 0 unpacks it as an inner archive (links allowed), bit 1
// takes only the members an outer archive gives up; the rest is the archive.
inline void FuzzArchive(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return;
    }
    char dir[] = "/tmp/zeno-fuzz-XXXXXX";
    if (!mkdtemp(dir)) {
        return;
    }
    const std::string zip = std::string(dir) + "/in.zip";
    if (FILE* f = fopen(zip.c_str(), "wb")) {
        fwrite(data + 1, 1, size - 1, f);
        fclose(f);
        std::vector<ArchiveMember> members;
        if (data[0] & 2) {
            members = {{"version.xml", 4096}, {"a.zip", 1 << 16}};
        }
        (void)UnpackArchive(zip, std::string(dir) + "/out", (data[0] & 1) != 0, members, 1 << 20, true, nullptr);
    }
    RemoveDir(dir);
}

}  // namespace zenofuzz

#endif
