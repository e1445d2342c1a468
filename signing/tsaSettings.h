// Settings of the time-stamping service: the environment wins over the build's defaults.
//   NEXA_TSA_URL          the service address [build option NEXA_TSA_URL; when empty,
//                         http://<NEXA_TSA_HOST>/cdie/DtsService, and no service without a host]
//   NEXA_TSA_VERIFY_USER  the account of the stamp checks [build option, "PRQVELD"]
//   NEXA_TSA_POLICY       the policy every token must carry [empty: any]
#pragma once

#include <string>

// Empty when no service is configured.
std::string tsaServiceUrl();
std::string tsaVerifyUser();
