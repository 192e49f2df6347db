// Server reflection under both of its names (grpc.reflection.v1alpha and grpc.reflection.v1),
// answered from the descriptors linked into this program.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace grpc {
class Service;
}

namespace jprov::provider {

// services: the full names that list_services answers (the reflection services are added).
std::unique_ptr<grpc::Service> NewReflectionV1Alpha(std::vector<std::string> services);
std::unique_ptr<grpc::Service> NewReflectionV1(std::vector<std::string> services);

// The two reflection service names.
extern const char* const kReflectionV1AlphaName;
extern const char* const kReflectionV1Name;

}  // namespace jprov::provider
