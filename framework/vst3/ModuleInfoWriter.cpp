// Build step: writes a VST3 bundle's Contents/Resources/moduleinfo.json (the format hosts read since VST
// 3.7.5 to index a module without loading it) from the same factory and class descriptions that the
// module's factory reports. Usage: <tool> <output file>. Exit status 0 on success.
#include "framework/PluginIdentity.h"
#include "framework/vst3/Vst3ClassInfo.h"

#include "pluginterfaces/base/ipluginbase.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Steinberg;

namespace {

std::string Quoted(const char* text) {
    std::string out = "\"";
    // A null pointer is treated as empty text and gives "".
    for (const char* p = text ? text : ""; *p; ++p) {
        // Compared as unsigned so that bytes from 0x80 up are not negative and do not fall into
        // the control-character branch.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// 32 upper-case hex digits, the bytes in order (the form hosts print and compare class ids in).
std::string CidText(const TUID cid) {
    std::string out;
    char byte[3];
    for (int i = 0; i < 16; ++i) {
        // Going through uint8_t first keeps a negative char as two digits, for example -1 gives FF
        // and not FFFFFFFF; three bytes hold two digits plus the terminator.
        std::snprintf(byte, sizeof(byte), "%02X", static_cast<unsigned>(static_cast<uint8_t>(cid[i])));
        out += byte;
    }
    return out;
}

// Splits text at '|' and drops empty pieces, so "Fx||Delay|" gives {"Fx", "Delay"}. A null or
// empty text gives no pieces.
std::vector<std::string> SplitSubCategories(const char* text) {
    std::vector<std::string> parts;
    std::string current;
    for (const char* p = text; p && *p; ++p) {
        if (*p == '|') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

const char* Bool(bool b) {
    return b ? "true" : "false";
}

// Builds the JSON by hand, with a single entry in Classes, matching the one class the factory
// counts. Name and Version come from the identity record; everything else comes from the same Fill
// functions the loaded factory uses.
std::string ModuleInfoJson() {
    const nx::PluginIdentity& id = nx::GetPluginIdentity();
    PFactoryInfo factory;
    nx::vst3::FillFactoryInfo(factory);
    PClassInfo2 cls;
    nx::vst3::FillClassInfo2(cls);

    std::string j;
    j += "{\n";
    j += "  \"Name\": " + Quoted(id.name) + ",\n";
    j += "  \"Version\": " + Quoted(id.version) + ",\n";
    j += "  \"Factory Info\": {\n";
    j += "    \"Vendor\": " + Quoted(factory.vendor) + ",\n";
    j += "    \"URL\": " + Quoted(factory.url) + ",\n";
    j += "    \"E-Mail\": " + Quoted(factory.email) + ",\n";
    j += "    \"Flags\": {\n";
    // The flag test gives an integer, which turns into a bool here: true when the bit is set.
    j += std::string("      \"Unicode\": ") + Bool(factory.flags & PFactoryInfo::kUnicode) + ",\n";
    j += std::string("      \"Classes Discardable\": ") +
         Bool(factory.flags & PFactoryInfo::kClassesDiscardable) + ",\n";
    j += std::string("      \"Component Non Discardable\": ") +
         Bool(factory.flags & PFactoryInfo::kComponentNonDiscardable) + "\n";
    j += "    }\n";
    j += "  },\n";
    j += "  \"Classes\": [\n";
    j += "    {\n";
    j += "      \"CID\": " + Quoted(CidText(cls.cid).c_str()) + ",\n";
    j += "      \"Category\": " + Quoted(cls.category) + ",\n";
    j += "      \"Name\": " + Quoted(cls.name) + ",\n";
    j += "      \"Vendor\": " + Quoted(cls.vendor) + ",\n";
    j += "      \"Version\": " + Quoted(cls.version) + ",\n";
    j += "      \"SDKVersion\": " + Quoted(cls.sdkVersion) + ",\n";
    j += "      \"Sub Categories\": [";
    const auto subs = SplitSubCategories(cls.subCategories);
    // Puts a comma before every element except the first, so {"Fx", "Delay"} is written as ["Fx",
    // "Delay"].
    for (size_t i = 0; i < subs.size(); ++i) j += (i ? ", " : "") + Quoted(subs[i].c_str());
    j += "],\n";
    // Class flags and cardinality are written as bare JSON numbers, not quoted strings.
    j += "      \"Class Flags\": " + std::to_string(cls.classFlags) + ",\n";
    j += "      \"Cardinality\": " + std::to_string(cls.cardinality) + "\n";
    j += "    }\n";
    j += "  ]\n";
    j += "}\n";
    return j;
}

} // namespace

int main(int argc, char** argv) {
    // Exactly one argument is required, and it must not be empty; any other usage exits with 2.
    if (argc != 2 || !argv[1][0]) {
        std::fprintf(stderr, "usage: %s <moduleinfo.json to write>\n", argc > 0 ? argv[0] : "moduleinfo");
        return 2;
    }
    try {
        const std::filesystem::path out(argv[1]);
        std::error_code ec;
        // The error_code overload does not throw. If the directories cannot be made, the failure
        // shows up when the file is written, which exits with 1.
        if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
        // Written beside the target and renamed over it: a reader never sees half a file.
        const std::filesystem::path tmp = out.string() + ".tmp";
        {
            // trunc clears anything left in the .tmp file by an earlier run.
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << ModuleInfoJson();
            // A file that failed to open, or a failed write, leaves the stream failed, and the
            // check catches it here before the rename.
            if (!f.flush()) {
                std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
                return 1;
            }
        }
        // Throws filesystem_error on failure, and the handler below turns that into exit status 1.
        std::filesystem::rename(tmp, out);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "moduleinfo: %s\n", e.what());
        return 1;
    }
}
