// The stamp's resource folder in tests: the one the build puts beside the test program, folders
// holding only some of its files, and a search list replaced for one test.
#pragma once

#include "Support/TestSupport.hpp"
#include "signing/StampPDF.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

// PDFStamp beside the running test program, as the build copies it.
inline std::filesystem::path shippedStampFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "PDFStamp";
}

// A PDFStamp folder under dir with these files of the shipped one.
inline std::filesystem::path stampFolder(const TempDir& dir, const std::string& name,
                                         const std::vector<std::string>& files) {
    const std::filesystem::path folder = dir / name;
    std::filesystem::create_directories(folder);
    for (const std::string& file : files) std::filesystem::copy_file(shippedStampFolder() / file, folder / file);
    return folder;
}

// The search list for the lifetime of the object, then the default one again.
class ScopedStampFolders {
public:
    explicit ScopedStampFolders(std::vector<std::filesystem::path> folders) {
        StampPDF::setResourceDirectories(std::move(folders));
    }
    ~ScopedStampFolders() { StampPDF::setResourceDirectories(std::nullopt); }
    ScopedStampFolders(const ScopedStampFolders&) = delete;
    ScopedStampFolders& operator=(const ScopedStampFolders&) = delete;
};

inline const std::string kStampFont = "LiberationSerif-Regular.ttf";
inline const std::string kStampMetrics = "metrics.txt";

}  // namespace velmora::test
