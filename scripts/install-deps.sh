#!/usr/bin/env bash
# Installs every build, test and runtime dependency from Debian's packages.
# Idempotent: packages already present are left alone. Needs only bash and apt.
set -euo pipefail

PKGS=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  # gRPC, protobuf and the schemas of the well-known services
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev grpc-proto
  # libraries
  nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev libre2-dev libzip-dev libssl-dev libjwt-dev libfmt-dev
  # the command-line client's flags
  libcli11-dev
  # tests, benchmarks, fuzzing
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang-14 clang-tidy-14 libclang-rt-14-dev openssl procps
  # Java tools the provider drives (and the test doubles are built with)
  default-jdk-headless maven maven-debian-helper libmaven-dependency-plugin-java gradle procyon-decompiler
  # the analysis server reads dependency class files with ASM
  libasm-java
  # libraries the Maven fixture projects depend on (from Debian's repository)
  junit4 libcommons-lang3-java libcommons-text-java libhamcrest-java
  # packaging: the .deb (dpkg-shlibdeps) and its trial in a fresh chroot
  dpkg-dev debootstrap
  # jars the decompiler benchmark reads
  libguava-java
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update
as_root apt-get install -y --no-install-recommends "${missing[@]}"
