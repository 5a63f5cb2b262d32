# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""scripts/install_deps.sh against package.xml: every dependency key has its Debian
packages, and what cellwork's Python messages import comes from them."""
import importlib.util
import os
import re
import shutil
import subprocess

import catkin_pkg.package
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "scripts", "install_deps.sh")
DEBIAN_ROS = pytest.mark.skipif(not os.path.exists("/usr/share/roscpp/package.xml"),
                                reason="ROS is not Debian's here: rosdep installs the dependencies")


def listing(script=SCRIPT):
    """{key: [Debian packages]} as install_deps.sh --list prints it; "tools" for those beyond package.xml."""
    out = subprocess.run(["bash", script, "--list"], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    table = {}
    for line in out.stdout.splitlines():
        key, _, packages = line.partition(":")
        table[key] = packages.split()
    return table


def manifest_keys():
    package = catkin_pkg.package.parse_package(REPO)
    groups = [package.buildtool_depends, package.build_depends, package.build_export_depends,
              package.buildtool_export_depends, package.exec_depends, package.test_depends, package.doc_depends]
    return {dep.name for group in groups for dep in group}


def test_every_package_xml_key_is_listed():
    table = listing()
    assert set(table) - {"tools"} == manifest_keys()


def test_a_key_without_debian_packages_stops_the_script(tmp_path):
    (tmp_path / "scripts").mkdir()
    script = shutil.copy(SCRIPT, tmp_path / "scripts")
    manifest = open(os.path.join(REPO, "package.xml")).read()
    (tmp_path / "package.xml").write_text(
        manifest.replace("</package>", '  <depend version_gte="1.0">cellwork_unknown_key</depend>\n</package>'))
    out = subprocess.run(["bash", str(script), "--list"], capture_output=True, text=True)
    assert out.returncode == 1
    assert "cellwork_unknown_key" in out.stderr


def listed_packages():
    return sorted({p for packages in listing().values() for p in packages})


@DEBIAN_ROS
def test_listed_packages_are_installed():
    status = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\n"] + listed_packages(),
                            capture_output=True, text=True).stdout
    installed = {line.split()[0] for line in status.splitlines() if line.endswith("install ok installed")}
    assert set(listed_packages()) - installed == set()


@DEBIAN_ROS
def test_modules_the_python_messages_import_come_from_the_listed_packages():
    # ROS's tools load cellwork's messages in Python, which import the messages they are made of.
    import cellwork.msg
    import cellwork.srv
    generated = [os.path.join(os.path.dirname(m.__file__), f)
                 for m in (cellwork.msg, cellwork.srv) for f in os.listdir(os.path.dirname(m.__file__))]
    modules = set()
    for path in generated:
        if path.endswith(".py"):
            modules |= set(re.findall(r"^import (\S+)$", open(path).read(), re.M))
    origins = {}
    for module in sorted(modules - {"cellwork.msg"}):
        found = importlib.util.find_spec(module)
        assert found is not None, "%s is not installed" % module
        if found.origin and found.origin.startswith("/usr/lib/python3/dist-packages/"):
            origins[module] = found.origin
    assert {"trajectory_msgs.msg", "actionlib_msgs.msg", "genpy"} <= set(origins)

    brought_in = brought_in_packages()
    for module, origin in origins.items():
        owners = owning_packages(origin)
        assert owners & brought_in, "%s (%s) is not installed by install_deps.sh" % (module, ", ".join(owners))


@DEBIAN_ROS
def test_message_definitions_the_generation_reads_come_from_the_listed_packages():
    # Debian ships a message package's .msg files apart from its headers and Python
    # modules; without them catkin's message generation stops at CMake time.
    cmake = open(os.path.join(REPO, "CMakeLists.txt")).read()
    dependencies = re.search(r"generate_messages\(DEPENDENCIES ([^)]*)\)", cmake).group(1).split()
    assert "std_msgs" in dependencies
    brought_in = brought_in_packages()
    for package in dependencies:
        folder = "/usr/share/%s/msg" % package
        assert os.path.isdir(folder), "%s is not installed" % folder
        owners = owning_packages(folder)
        assert owners & brought_in, "%s (%s) is not installed by install_deps.sh" % (folder, ", ".join(owners))


def brought_in_packages():
    """The listed packages and everything they depend on (not recommend)."""
    closure = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts", "--no-breaks",
         "--no-replaces", "--no-enhances"] + listed_packages(), capture_output=True, text=True).stdout
    return {line.split(":")[0] for line in closure.splitlines() if line and not line.startswith(" ")}


def owning_packages(path):
    """The Debian packages that own a path ("a, b: /path"; a directory may have several)."""
    out = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True).stdout
    names = out.splitlines()[0].rsplit(": ", 1)[0] if out else ""
    return {name.strip().split(":")[0] for name in names.split(",") if name.strip()}


# The ROS command-line tools that README.md and doc/ tell users to run, by their
# command, and the Python modules run as a command there (Debian's rosdiagnostic
# has no executable: doc/platform_faults.md).
DOCUMENTED_COMMANDS = ["roslaunch", "rosrun", "rostopic", "rosservice", "rosparam", "rosnode", "rosconsole",
                       "roswtf", "rosbag", "roscore", "rosmaster", "catkin_make", "catkin_test_results", "catkin",
                       "catkin_lint"]
DOCUMENTED_MODULES = ["rosdiagnostic.rosdiagnostic"]


def test_the_documented_tools_are_the_ones_listed_here():
    # A ROS command that starts a line of a code block or a code span in the user's documents.
    docs = [os.path.join(REPO, "README.md")] + [os.path.join(REPO, "doc", f)
                                                for f in os.listdir(os.path.join(REPO, "doc")) if f.endswith(".md")]
    used = set()
    for path in docs:
        text = open(path).read()
        snippets = re.findall(r"`([^`\n]+)`", text) + [line.strip() for line in text.splitlines()
                                                         if line.startswith("    ")]
        for snippet in snippets:
            m = re.match(r"(?:sudo )?((?:ros|catkin)[a-z_]*)(?: |$)", snippet)
            if m and shutil.which(m.group(1)):
                used.add(m.group(1))
    # rosdep is for the other platforms: on Debian 12 the install script takes its place (README.md).
    assert used - {"rosdep"} <= set(DOCUMENTED_COMMANDS)


@DEBIAN_ROS
@pytest.mark.parametrize("command", DOCUMENTED_COMMANDS)
def test_a_documented_command_comes_from_the_listed_packages(command):
    path = shutil.which(command)
    assert path is not None, "%s is not installed" % command
    owners = owning_packages(os.path.realpath(path))
    assert owners & brought_in_packages(), "%s (%s) is not installed by install_deps.sh" % (command, ", ".join(owners))


@DEBIAN_ROS
@pytest.mark.parametrize("module", DOCUMENTED_MODULES)
def test_a_documented_module_and_what_it_imports_come_from_the_listed_packages(module):
    found = importlib.util.find_spec(module)
    assert found is not None, "%s is not installed" % module
    imported = set(re.findall(r"^(?:from|import) (\w+)", open(found.origin).read(), re.M))
    brought_in = brought_in_packages()
    for name in sorted(imported | {module}):
        module_found = importlib.util.find_spec(name)
        assert module_found is not None, "%s, which %s imports, is not installed" % (name, module)
        if module_found.origin and module_found.origin.startswith("/usr/lib/python3/dist-packages/"):
            owners = owning_packages(module_found.origin)
            assert owners & brought_in, "%s (%s) is not installed by install_deps.sh" % (name, ", ".join(owners))


# A fake apt-get (and sudo, dpkg-query) on PATH: apt-get logs its phase to CALLS, prints
# as much as a new machine's install does, and fails in the phase named by FAIL_IN.
FAKE_APT = r'''#!/bin/bash
case " $* " in
  *" update "*) phase=update ;;
  *" --download-only "*) phase=download ;;
  *) phase=install ;;
esac
echo "$phase" >>"$CALLS"
for i in $(seq 1 300); do echo "Setting up libfake$i-dev (1.0-1) ..."; done
if [ "$phase" = "$FAIL_IN" ]; then
  echo "E: Unable to locate package libfake-$phase" >&2
  exit 100
fi
'''


def fake_install(tmp_path, installed=False, fail_in=""):
    """install_deps.sh in a copy of the repository, with the fake tools first on PATH."""
    (tmp_path / "scripts").mkdir()
    script = shutil.copy(SCRIPT, tmp_path / "scripts")
    shutil.copy(os.path.join(REPO, "package.xml"), tmp_path)
    fake = tmp_path / "bin"
    fake.mkdir()
    status = "install ok installed" if installed else "unknown ok not-installed"
    tools = {"apt-get": FAKE_APT, "sudo": '#!/bin/bash\nexec "$@"\n',
             "dpkg-query": "#!/bin/bash\nprintf '%%s' '%s'\n" % status}
    for name, text in tools.items():
        (fake / name).write_text(text)
        (fake / name).chmod(0o755)
    calls = tmp_path / "calls"
    env = dict(os.environ, PATH="%s:%s" % (fake, os.environ["PATH"]), CALLS=str(calls), FAIL_IN=fail_in)
    env.pop("CELLWORK_INSTALL_LOG", None)
    out = subprocess.run(["bash", str(script)], capture_output=True, text=True, env=env, timeout=60)
    phases = calls.read_text().split() if calls.exists() else []
    log = tmp_path / ".build" / "install.log"
    return out, phases, log.read_text() if log.exists() else None


def test_an_install_shows_what_it_installs_and_a_line_per_phase_and_logs_apts_output(tmp_path):
    out, phases, log = fake_install(tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    assert phases == ["update", "download", "install"]
    lines = out.stdout.splitlines()
    assert len(lines) == 5, out.stdout
    named = re.match(r"install_deps: installing (\d+) package\(s\): (.*) \(apt's output: \.build/install\.log\)$",
                     lines[0])
    assert named, lines[0]
    assert sorted(named.group(2).split()) == listed_packages() and int(named.group(1)) == len(listed_packages())
    assert lines[1:4] == ["install_deps: updating the package lists", "install_deps: downloading",
                          "install_deps: installing"]
    assert re.match(r"install_deps: installed \d+ package\(s\) in \d+ s$", lines[4]), lines[4]
    assert out.stderr == ""
    assert log.count("Setting up libfake") == 900


@pytest.mark.parametrize("fail_in,ran", [
    ("update", ["update"]),
    ("download", ["update", "download"]),
    ("install", ["update", "download", "install"]),
])
def test_a_failed_phase_ends_the_install_with_apts_status_and_the_logs_tail(tmp_path, fail_in, ran):
    out, phases, log = fake_install(tmp_path, fail_in=fail_in)
    assert out.returncode == 100
    assert phases == ran
    assert "Setting up" not in out.stdout
    stderr = out.stderr.splitlines()
    assert re.match(r"install_deps: (sudo )?apt-get .* failed with status 100; the last 25 lines of "
                    r"\.build/install\.log:$", stderr[0]), stderr[0]
    assert len(stderr) == 26
    assert stderr[-1] == "  E: Unable to locate package libfake-%s" % fail_in
    assert stderr[1:] == ["  " + line for line in log.splitlines()[-25:]]


def test_with_every_package_installed_nothing_is_run(tmp_path):
    out, phases, log = fake_install(tmp_path, installed=True)
    assert out.returncode == 0, out.stderr
    assert re.match(r"install_deps: all \d+ packages present$", out.stdout.strip()), out.stdout
    assert phases == [] and log is None
