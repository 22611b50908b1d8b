// The exporters are not part of this build yet. Their entry points fail
// loudly rather than pretend a file was written.
#include <stdexcept>

#include "export/QuarvaneStillExport.hpp"
#include "export/QuarvaneVideoExport.hpp"

namespace quarvane {

QuarvaneStillExportResult exportStill(const QuarvaneStillExportRequest&, bool)
{
    throw std::runtime_error("still export is not available in this build");
}

QuarvaneVideoExportResult exportVideo(const QuarvaneVideoExportRequest&, bool,
                                      const QuarvaneVideoExportProgressHandler&, std::stop_token)
{
    throw std::runtime_error("video export is not available in this build");
}

} // namespace quarvane
