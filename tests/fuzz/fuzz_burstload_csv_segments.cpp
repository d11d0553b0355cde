// Feeds arbitrary bytes to the CSV reader as a BurstLoad reads its file: through the reader's
// public interface, segment by segment with the BurstLoad flag and small segment sizes. The
// first two bytes choose the separator and quote and the segment size; the rest is the file.
// Checks: a segment over the size holds one record only (long texts count in full), every row
// has the first row's field count and every value is a VARCHAR text or NULL, and the reader
// comes to an end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zembricasql/csv/FileImporterBase.h"

using namespace zembrica;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr const char* kSeparators[] = {",", ";", "\t", "|"};
constexpr const char* kQuotes[] = {"\"", "'"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int fd = ::memfd_create("burstload_csv", 0);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size - 2) {
        const ssize_t n = ::write(fd, data + 2 + written, size - 2 - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Result<std::unique_ptr<fileImporter>> opened =
        newFileImporter(path, kFileImporterCSV, kSeparators[data[0] % 4], kQuotes[(data[0] >> 2) % 2]);
    ::close(fd);
    if (!opened.ok()) return 0;
    fileImporter& reader = *opened.value();
    const uint32_t maxBytes = 1 + data[1];
    size_t columns = 0;
    for (size_t calls = 0;; ++calls) {
        check(calls <= size + 2);  // each call takes a record or ends the file
        fileSegment segment = reader.getBatchSegment(maxBytes, true);
        uint64_t bytes = 0;
        for (size_t r = 0; r < segment.rows.rowCount(); ++r) {
            if (columns == 0) columns = segment.rows.columnCount();
            check(segment.rows.columnCount() == columns);
            for (const ZembricaValue& value : segment.rows.row(r)) {
                check(value.CookedDataType() == typecode::kVarchar);
                bytes += value.Bytes().size();
            }
        }
        check(bytes <= maxBytes || segment.rows.rowCount() == 1);
        if (segment.rows.empty()) break;
    }
    (void)reader.close();
    return 0;
}
