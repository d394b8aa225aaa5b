/*
 * Looks up a deployment value by name. A set, non-empty environment variable wins. Otherwise the
 * matching compiled-in default from the table is used, and an unknown or null name gives "".
 */
#include "platform/uDeployment.h"

#include <cstdlib>
#include <cstring>

#include "uDeploymentValues.h"

namespace {

struct TDeploymentDefault {
    const char* Name;
    const char* Value;
};

constexpr TDeploymentDefault Defaults[] = {
    {"CORVESSA_SERVICE_HOST", CORVESSA_DEFAULT_SERVICE_HOST},
    {"CORVESSA_WEB_ADDRESS", CORVESSA_DEFAULT_WEB_ADDRESS},
    {"CORVESSA_UPDATE_SITE", CORVESSA_DEFAULT_UPDATE_SITE},
    {"CORVESSA_HELP_ADDRESS", CORVESSA_DEFAULT_HELP_ADDRESS},
    {"CORVESSA_QUESTIONNAIRE_ADDRESS", CORVESSA_DEFAULT_QUESTIONNAIRE_ADDRESS},
};

} // namespace

std::string DeploymentValue(const char* Name) {
    if (!Name) return {};
    const char* Env = std::getenv(Name);
    // An empty variable falls through to the default rather than blanking the value.
    if (Env && *Env) return Env;
    for (const auto& D : Defaults)
        if (std::strcmp(D.Name, Name) == 0) return D.Value;
    return {};
}
