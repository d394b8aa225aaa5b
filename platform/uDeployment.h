// Deployment values: compiled-in defaults, each overridden at run time by the environment
// variable of the same name.
#pragma once

#include <string>

std::string DeploymentValue(const char* Name); // CORVESSA_SERVICE_HOST, CORVESSA_WEB_ADDRESS, ...
