#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

enum class QuarvaneSourceDetailProfileId {
    iphoneSdrHevc,
    appleLog,
    arriLogC3,
    djiAction,
    goproAction,
    sonySLog3,
    canonCLog,
    panasonicVLog,
    rec709Unknown,
    logUnknown,
    metadataMissing,
};

enum class QuarvaneSourceDetailConfidence { high, medium, low, none };

enum class QuarvaneSourceDetailTransferClass {
    rec709Consumer,
    rec709Cinema,
    logConsumer,
    logCinema,
    unknown,
};

std::string_view rawValue(QuarvaneSourceDetailProfileId id);
std::string_view rawValue(QuarvaneSourceDetailConfidence confidence);
std::string_view rawValue(QuarvaneSourceDetailTransferClass transferClass);
std::optional<QuarvaneSourceDetailProfileId> sourceDetailProfileIdFromRaw(std::string_view raw);
std::optional<QuarvaneSourceDetailConfidence> sourceDetailConfidenceFromRaw(std::string_view raw);
std::optional<QuarvaneSourceDetailTransferClass> sourceDetailTransferClassFromRaw(std::string_view raw);

// What a renderer knows about a source's capture chain. Renderers fill the
// camera identity, colour class and resolved profile id; the other three are
// honoured when some caller supplies them.
struct QuarvaneSourceDetailCompensationInput {
    std::optional<std::string> cameraMake = std::nullopt;
    std::optional<std::string> cameraModel = std::nullopt;
    std::optional<std::string> logTransferFunction = std::nullopt;
    std::optional<std::string> inputTransformStrategy = std::nullopt;
    std::optional<std::string> codecFamily = std::nullopt;
    std::optional<std::string> colorClass = std::nullopt;
    std::optional<std::string> sourceProfileId = std::nullopt;

    bool operator==(const QuarvaneSourceDetailCompensationInput&) const = default;
};

struct QuarvaneSourceDetailProfile {
    QuarvaneSourceDetailProfileId id = QuarvaneSourceDetailProfileId::metadataMissing;
    QuarvaneSourceDetailConfidence confidence = QuarvaneSourceDetailConfidence::none;
    QuarvaneSourceDetailTransferClass transferClass = QuarvaneSourceDetailTransferClass::unknown;
    double recommendedBias = 0;
    double effectiveMax = 0.65;
    std::string reason;

    bool operator==(const QuarvaneSourceDetailProfile&) const = default;
};

// Classifies a source by how much in-camera sharpening it likely carries; the
// recommended bias is added to `detailSoftness` before the detail stage.
struct QuarvaneSourceDetailCompensation {
    static QuarvaneSourceDetailProfile profile(const QuarvaneSourceDetailCompensationInput& input);
};

} // namespace quarvane
