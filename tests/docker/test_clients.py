"""Real clients through sockward: curl, the docker command line and the Python Docker SDK.

Both docker clients first ask HEAD and GET /_ping and GET /version, which the allowlist refuses;
these tests pin what each client then does, pinned to the daemon's API version or not.
"""
import json
import os
import subprocess
import unittest

import fixture
from fixture import CREATED, IMAGE, RUNNING, VOLUME
from test_api import REJECTION_BODY

CURL = "/usr/bin/curl"
# Debian's docker command line: the daemon's own release, so its newest API version is the
# daemon's. When its ping is refused, Debian 12's (20.10) falls back to API version 1.24 and asks
# GET /version before its statistics, which is refused too; Debian 13's (26) sends its newest,
# lists statistics without asking more, but lists images only once a ping has answered.
DEBIAN_CLI = fixture.DOCKER_CLI
# What a command line shows of a refusal: the body names its text "error", docker shows "message".
REFUSED = (1, "", "Error response from daemon: \n")
# A newer command line some machines carry besides Debian's; its newest API version is above the
# daemon's, and without negotiation it sends that one, which the daemon rejects.
NEWER_CLI = "/usr/local/bin/docker"

# The read commands, with a format where the default output holds clocks or uptimes.
COMMANDS = [
    ["ps", "-a", "--format", "{{.ID}} {{.Image}} {{.Names}} {{.State}}"],
    ["images", "--format", "{{.ID}} {{.Repository}}:{{.Tag}} {{.Size}}"],
    ["volume", "ls"],
    ["info", "--format", "{{.ServerVersion}} {{.Containers}} {{.ContainersRunning}} "
     "{{.Images}} {{.Driver}} {{.KernelVersion}}"],
    ["system", "df"],
    ["inspect", RUNNING],
]
STATS = ["stats", "--no-stream", "--format", "{{.ID}} {{.Name}}"]


def run(argv, env=None, seconds=60):
    done = subprocess.run(argv, env=env, capture_output=True, timeout=seconds)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def docker(cli, socket, *args, version=None):
    env = dict(os.environ, DOCKER_HOST="unix://" + socket, DOCKER_CONFIG="/nonexistent")
    env.pop("DOCKER_API_VERSION", None)
    env.pop("DOCKER_CONTEXT", None)
    if version:
        env["DOCKER_API_VERSION"] = version
    return run([cli, *args], env)


class Curl(unittest.TestCase):
    def curl(self, *args, seconds=30):
        return run([CURL, "-sS", "--unix-socket", fixture.current.proxy.socket, *args],
                   seconds=seconds)

    def test_reads_and_refusals(self):
        s = fixture.current
        status, out, err = self.curl(f"http://localhost/v{s.version}/containers/json")
        self.assertEqual(status, 0, err)
        self.assertIn("/" + RUNNING, [n for c in json.loads(out) for n in c["Names"]])
        status, out, err = self.curl("--http1.0", "http://localhost/info")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["Containers"], 2)
        status, out, err = self.curl("-X", "POST", "-H", "Content-Type: application/json",
                                     "-d", '{"Image":"x"}', "-w", "%{http_code}",
                                     "http://localhost/containers/create")
        self.assertEqual(out.encode(), REJECTION_BODY + b"403")

    def test_connections_across_several_urls(self):
        # Each URL's status and the connections curl opened for it. An HTTP/1.0 connection that did
        # not ask for keep-alive is closed after each answer; one that did is kept but after an
        # answer the daemon sends without a length (/info), which goes unframed and ends it.
        base = "http://localhost"
        cases = [([], ["200 1", "403 0", "200 0"]),
                 (["--http1.0"], ["200 1", "403 1", "200 1"]),
                 (["--http1.0", "-H", "Connection: keep-alive"], ["200 1", "403 1", "200 0"])]
        for options, expected in cases:
            with self.subTest(options=options):
                status, out, err = self.curl(*options, "-o", "/dev/null", "-o", "/dev/null",
                                             "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
                                             base + "/info", base + "/version", base + "/volumes")
                self.assertEqual(out.splitlines(), expected, err)

    def test_streams_statistics_until_stopped(self):
        status, out, err = self.curl("-N", "--max-time", "4",
                                     f"http://localhost/containers/{RUNNING}/stats")
        self.assertEqual(status, 28, err)  # ended by --max-time: the stream does not end by itself
        samples = [json.loads(line)["read"] for line in out.splitlines()]
        self.assertGreaterEqual(len(set(samples)), 2)


def major_release(cli):
    """The release's first number from "Docker version 20.10.24+dfsg1, build ..."."""
    return int(run([cli, "--version"])[1].split()[2].split(".")[0])


class DebianCommandLine(unittest.TestCase):
    CLI = DEBIAN_CLI

    def setUp(self):
        self.falls_back = major_release(self.CLI) < 23

    def unpinned_version(self):
        return "1.24" if self.falls_back else fixture.current.version

    def versions_used(self, mark):
        return {call.split()[1].split("/")[1] for call in fixture.current.daemon.calls_since(mark)}

    def test_reads_match_the_daemon_pinned_or_not(self):
        s = fixture.current
        for args in COMMANDS:
            expected = docker(self.CLI, s.daemon.socket, *args)
            for version in (s.version, None):
                with self.subTest(command=" ".join(args[:2]), version=version):
                    used = version or self.unpinned_version()
                    mark = s.daemon.log_mark()
                    relayed = docker(self.CLI, s.proxy.socket, *args, version=version)
                    if not version and not self.falls_back and args[0] == "images":
                        self.assertEqual((relayed, self.versions_used(mark)), (REFUSED, set()))
                        continue
                    self.assertEqual(self.versions_used(mark), {"v" + used})
                    self.assertEqual(relayed, expected)
                    self.assertEqual(relayed[0], 0)

    def test_stats_through_the_refused_version_call_or_without_it(self):
        s = fixture.current
        for version in (s.version, None):
            with self.subTest(version=version):
                relayed = docker(self.CLI, s.proxy.socket, *STATS, version=version)
                if self.falls_back:
                    self.assertEqual(relayed, REFUSED)
                else:
                    self.assertEqual(relayed, docker(self.CLI, s.daemon.socket, *STATS, version=version))
                    self.assertEqual(relayed[0], 0)

    def test_writes_are_refused(self):
        s = fixture.current
        before = s.daemon.state()
        for args in (["run", "--rm", IMAGE, "/bin/true"], ["volume", "create", "x"],
                     ["rm", "-f", CREATED], ["kill", RUNNING], ["version"]):
            with self.subTest(command=" ".join(args)):
                status, _, err = docker(self.CLI, s.proxy.socket, *args, version=s.version)
                self.assertNotEqual(status, 0)
                self.assertIn("Error response from daemon: ", err)
        self.assertEqual(s.daemon.state(), before)


@unittest.skipUnless(os.access(NEWER_CLI, os.X_OK), f"{NEWER_CLI} is not on this machine")
class NewerCommandLine(unittest.TestCase):
    def test_unpinned_sends_a_version_the_daemon_rejects(self):
        s = fixture.current
        status, _, err = docker(NEWER_CLI, s.proxy.socket, "ps")
        self.assertEqual(status, 1)
        self.assertIn(f"is too new. Maximum supported API version is {s.version}", err)

    def test_pinned_reads_match_the_daemon(self):
        s = fixture.current
        for args in COMMANDS + [STATS]:
            with self.subTest(command=" ".join(args[:2])):
                expected = docker(NEWER_CLI, s.daemon.socket, *args, version=s.version)
                self.assertEqual(docker(NEWER_CLI, s.proxy.socket, *args, version=s.version),
                                 expected)


try:
    import docker as sdk
except ImportError:
    sdk = None


@unittest.skipIf(sdk is None, "the Python Docker SDK (Debian's python3-docker) is not installed")
class PythonSdk(unittest.TestCase):
    def client(self, socket, version):
        return sdk.DockerClient(base_url="unix://" + socket, version=version, timeout=15)

    def test_unpinned_client_cannot_start(self):
        s = fixture.current
        for version in (None, "auto"):
            with self.subTest(version=version):
                with self.assertRaises(sdk.errors.DockerException) as caught:
                    self.client(s.proxy.socket, version)
                # GET /version was refused; the SDK misreads the refusal as a bad version answer.
                self.assertIn('key "ApiVersion" is missing', str(caught.exception))

    def test_pinned_reads_match_the_daemon(self):
        s = fixture.current
        relayed, direct = self.client(s.proxy.socket, s.version), self.client(s.daemon.socket, "auto")
        try:
            reads = {
                "containers.list": lambda c: sorted(x.name for x in c.containers.list(all=True)),
                "containers.get": lambda c: c.containers.get(RUNNING).attrs["State"],
                "stats": lambda c: sorted(c.containers.get(RUNNING).stats(stream=False)),
                "info": lambda c: c.info()["ID"],
                "api.images": lambda c: [i["RepoTags"] for i in c.api.images()],
                "volumes.list": lambda c: [v.name for v in c.volumes.list()],
                "df": lambda c: sorted(c.df()),
            }
            for name, read in reads.items():
                with self.subTest(call=name):
                    self.assertEqual(read(relayed), read(direct))
            self.assertEqual([v.name for v in relayed.volumes.list()], [VOLUME])
        finally:
            relayed.close()
            direct.close()

    def test_pinned_stream_of_statistics(self):
        s = fixture.current
        client = self.client(s.proxy.socket, s.version)
        try:
            stream = client.containers.get(RUNNING).stats(stream=True, decode=True)
            samples = {next(stream)["read"], next(stream)["read"]}
            self.assertEqual(len(samples), 2)
        finally:
            client.close()

    def test_refused_calls_surface_as_key_error(self):
        # The SDK turns an error answer into APIError by reading its "message" member, which the
        # refusal does not have; images.list() also inspects each image, which is refused.
        s = fixture.current
        client = self.client(s.proxy.socket, s.version)
        try:
            for name, call in {"ping": client.ping, "version": client.version,
                               "images.list": client.images.list,
                               "volumes.create": lambda: client.volumes.create("x"),
                               "containers.run": lambda: client.containers.run(IMAGE, "true")
                               }.items():
                with self.subTest(call=name):
                    with self.assertRaises(KeyError) as caught:
                        call()
                    self.assertEqual(caught.exception.args, ("message",))
        finally:
            client.close()
