/*
 * Opening stored PNG rows here always succeeds, yielding a null engine pointer and leaving the
 * header argument unchanged.
 */
#include "imaging/row_reader.hpp"
namespace qm::imaging::detail {
Result<std::unique_ptr<ImageRowReader::Engine>> open_stored_png_rows(const std::string&, DecodeTarget,
                                                                     std::uint64_t, StoredRowsHeader&) {
    return std::unique_ptr<ImageRowReader::Engine>{};
}
}
