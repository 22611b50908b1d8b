// The video exporter is not part of this build yet. Its entry point fails
// loudly rather than pretend a file was written.
#include <stdexcept>

#include "export/QuarvaneVideoExport.hpp"

namespace quarvane {

QuarvaneVideoExportResult exportVideo(const QuarvaneVideoExportRequest&, bool,
                                      const QuarvaneVideoExportProgressHandler&, std::stop_token)
{
    throw std::runtime_error("video export is not available in this build");
}

} // namespace quarvane
