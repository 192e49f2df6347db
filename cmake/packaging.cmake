# Install tree and Debian package.
#
#   cmake --install build --prefix /usr   →  bin/java-provider, bin/java-provider-client,
#                                            share/doc/java-provider/ (README, docs, examples)
#   cd build && cpack -G DEB              →  java-provider_<version>_amd64.deb
#
# The built-in parts that the provider starts (analysis server, decompiler) install under
# share/java-provider/, where the provider looks for them relative to its own executable.
include(GNUInstallDirs)

install(TARGETS java-provider java-provider-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(JPROV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/java-provider)
install(FILES README.md DESTINATION ${JPROV_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${JPROV_DOC_DIR}/docs FILES_MATCHING PATTERN "*.md")
install(DIRECTORY examples/ DESTINATION ${JPROV_DOC_DIR}/examples)

set(CPACK_PACKAGE_NAME java-provider)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Java provider developers <java-provider@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Java provider of a rule-based source-code analysis engine, with a command-line client")
set(CPACK_PACKAGE_DESCRIPTION
    "A gRPC service that prepares Java projects (Maven, Gradle, jar/war/ear archives), drives a
Java language server and answers rule conditions with incidents, dependency lists and trees.
java-provider-client runs a whole analysis of a project from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The shared libraries (gRPC, protobuf, yaml-cpp, ...) come from dpkg-shlibdeps; the programs
# the provider runs are named here: the JDK (java, jar, keytool, the compiler API of the
# built-in analysis server), Maven, and procyon behind the built-in decompiler.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "default-jdk-headless (>= 2:1.17) | openjdk-17-jdk-headless, maven, procyon-decompiler")
# Offline use of Maven against Debian's packaged repository (/usr/share/maven-repo).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "maven-debian-helper, libmaven-dependency-plugin-java")
set(CPACK_STRIP_FILES ON)
include(CPack)
