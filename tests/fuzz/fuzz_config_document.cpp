// Feeds arbitrary bytes to the configuration document reader as a whole document: walks
// every element it can reach (bounded), asking every lookup the configuration makes, then
// reads the bytes as the library's configuration and releases what that built.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zbgss/config_document.h"
#include "zbgss/init.h"

namespace {

void readAsConfiguration(const ConfigDocument& doc) {
    FileHeader = doc;
    OM_uint32 minor = 0;
    zbgss_INT_ReadConfig(&minor);
    zbgss_INT_GetLoadStatus(nullptr);
    zbgss_INT_LibTerminate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ConfigDocument doc({data, size});
    readAsConfiguration(doc);
    int32_t root = -1;
    if (doc.rootElement(&root) != 0) {
        return 0;
    }
    std::vector<int32_t> pending{root};
    for (int visited = 0; !pending.empty() && visited < 512; ++visited) {
        const int32_t id = pending.back();
        pending.pop_back();
        const char* name = nullptr;
        doc.elementName(id, &name);
        std::vector<NameValueList_t> attributes;
        if (doc.enumAttributes(id, attributes) == 0 && !attributes.empty()) {
            const char* value = nullptr;
            doc.attribute(id, attributes.back().pszName, &value);
        }
        std::vector<std::string> words;
        doc.dataWords(id, words);
        std::vector<ElementList_t> children;
        if (doc.enumElements(id, children) == 0) {
            if (!children.empty()) {
                int32_t first = -1;
                doc.childElement(id, children.back().pszElementName, &first);
            }
            for (const ElementList_t& child : children) {
                // A hostile document may make an element its own descendant; the bounds
                // on visits and on pending elements end such cycles.
                if (pending.size() < 512) {
                    pending.push_back(child.ElementId);
                }
            }
        }
    }
    return 0;
}
