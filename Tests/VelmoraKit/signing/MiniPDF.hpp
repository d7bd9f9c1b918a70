// Small classic PDFs built in the tests: numbered object bodies, a correct cross-reference table
// and a trailer, the way simple writers lay them out.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

struct MiniPDF {
    std::vector<std::pair<int, std::string>> objects;
    std::string trailerExtra;  // further trailer entries, e.g. "/Info 3 0 R"
    std::optional<int> size;   // /Size, default: largest number + 1
    int root = 1;

    std::string build() const {
        std::string text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
        std::map<int, std::size_t> offsets;
        int largest = 0;
        for (const auto& [n, body] : objects) {
            offsets[n] = text.size();
            largest = std::max(largest, n);
            text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
        }
        const std::size_t xref = text.size();
        text += "xref\n0 " + std::to_string(largest + 1) + "\n0000000000 65535 f \n";
        for (int n = 1; n <= largest; ++n) {
            char entry[32];
            auto it = offsets.find(n);
            std::snprintf(entry, sizeof entry, "%010zu %05d %c \n", it == offsets.end() ? 0 : it->second,
                          it == offsets.end() ? 1 : 0, it == offsets.end() ? 'f' : 'n');
            text += entry;
        }
        text += "trailer\n<</Size " + std::to_string(size.value_or(largest + 1)) + " /Root " + std::to_string(root) +
                " 0 R" + (trailerExtra.empty() ? "" : " " + trailerExtra) + ">>\nstartxref\n" + std::to_string(xref) +
                "\n%%EOF\n";
        return text;
    }
};

}  // namespace velmora::test
