package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.TreeSet;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** The project model: which sources count and where the class path of a Gradle build comes from. */
public class ProjectTest {
  private Path dir;

  @Before
  public void setUp() throws Exception {
    dir = Files.createTempDirectory("analyzer-project");
  }

  @After
  public void tearDown() throws Exception {
    Fixtures.delete(dir);
  }

  private Path write(String rel, String text) throws Exception {
    return Fixtures.write(dir, rel, text);
  }

  @Test
  public void sourcesOutsideBuildOutputAndJarsInLibDirectories() throws Exception {
    Path root = dir.resolve("p");
    for (String f : List.of("app/src/main/java/a/A.java", "lib/src/test/java/b/B.java",
        "gen/c/C.java", "target/generated-sources/x/X.java", "build/tmp/Y.java",
        ".hidden/Z.java", "app/src/main/java/module-info.java")) {
      write("p/" + f, "class X {}");
    }
    for (String j : List.of("lib/one.jar", "web/WEB-INF/lib/two.jar", "other/three.jar")) {
      write("p/" + j, "jar");
    }
    Project p = new Project(root);
    p.scan(Log.none());
    TreeSet<String> sources = new TreeSet<>();
    p.sources.forEach(s -> sources.add(root.relativize(s).toString()));
    assertEquals(new TreeSet<>(List.of("app/src/main/java/a/A.java", "gen/c/C.java",
        "lib/src/test/java/b/B.java")), sources);
    TreeSet<String> jars = new TreeSet<>();
    p.classPath(new Project.Settings(), Log.none()).forEach(s -> jars.add(root.relativize(s).toString()));
    assertEquals(new TreeSet<>(List.of("lib/one.jar", "web/WEB-INF/lib/two.jar")), jars);
  }

  @Test
  public void gradleCoordinatesResolveInTheCacheAndFileRepositoriesUnresolvedAreSkipped()
      throws Exception {
    Path repo = dir.resolve("repo");
    Path inRepo = write("repo/org/example/lib-a/1.0/lib-a-1.0.jar", "jar");
    Path gradleHome = dir.resolve("gradle-home");
    Path inCache = write("gradle-home/caches/modules-2/files-2.1/org.example/lib-b/2.1/abc123/lib-b-2.1.jar", "jar");
    write("g/settings.gradle", "include 'app'\n");
    write("g/app/build.gradle", "repositories {\n  maven { url '" + repo.toUri() + "' }\n}\n"
        + "dependencies {\n  implementation 'org.example:lib-a:1.0'\n"
        + "  implementation \"org.example:lib-b:2.1\"\n  implementation 'org.example:missing:9'\n}\n");
    Project p = new Project(dir.resolve("g"));
    p.scan(Log.none());
    Project.Settings s = new Project.Settings();
    s.gradleUserHome = gradleHome.toString();
    assertEquals(List.of(inRepo, inCache), p.classPath(s, Log.none()));
  }
}
