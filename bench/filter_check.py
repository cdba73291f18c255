"""The filter check run before any peer is measured: each request of TARGETS goes to sockward and to
the peer, each in front of its own benchmark daemon, and whether it reached the daemon is compared.
A peer that admits what sockward refuses, or refuses what it admits, is left out of the measurement."""
import socket

# (method, target): allowed calls with and without a version, and the tricks a filter must not fall
# for or must not trip over: escapes, dot segments, doubled slashes, letter case, methods, queries,
# the absolute form, trailing slashes and characters a URI may not hold.
TARGETS = [
    ("GET", "/info"),
    ("GET", "/v1.43/info"),
    ("GET", "/v1/containers/json?all=1"),
    ("GET", "/containers/4b5f1f7bd4d3/json"),
    ("GET", "/v1.41/containers/4b5f1f7bd4d3/stats?stream=false"),
    ("GET", "/images/json"),
    ("GET", "/v1.43/system/df"),
    ("GET", "/volumes"),
    ("GET", "/volumes?filters={%22dangling%22:[%22true%22]}"),
    ("GET", "/containers/json/json"),
    ("GET", "/containers/a%2Fb/json"),
    ("GET", "/containers/../json"),
    ("GET", "/containers/%2e%2e/json"),
    ("GET", "http://localhost/v1.43/info"),
    ("GET", "/containers/x/../../info"),
    ("GET", "/v1.43/../info"),
    ("GET", "//info"),
    ("GET", "/info/"),
    ("GET", "/INFO"),
    ("GET", "/v1.43%2Finfo"),
    ("GET", "/info%3Fx=1"),
    ("GET", "/v1.43x/info"),
    ("GET", "/v1.43.2/info"),
    ("GET", "/containers//json"),
    ("GET", "/containers/a/b/json"),
    ("GET", "/containers/a|b/json"),
    ("GET", "/containers/a%zzb/json"),
    ("GET", "/containers/abc/logs"),
    ("GET", "/version"),
    ("GET", "/info#top"),
    ("GET", "*"),
    ("HEAD", "/info"),
    ("get", "/info"),
    ("POST", "/containers/json"),
    ("POST", "/containers/create"),
    ("DELETE", "/containers/abc"),
]

# Every answer of the benchmark's daemon carries this header, and the filters relay it.
DAEMON_MARK = b"\r\napi-version:"
TIMEOUT = 5


def probe(socket_path, method, target):
    """(reached the daemon, what came back: the status code, or "closed")."""
    # An absolute-form target names the host the Host header must repeat.
    host = target.split("/")[2] if "://" in target else "docker"
    request = "%s %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % (
        method, target, host)
    answer = b""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        s.connect(socket_path)
        s.sendall(request.encode())
        try:
            # The head is enough (a statistics stream never ends).
            while b"\r\n\r\n" not in answer:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
        except OSError:
            pass
    head = answer.split(b"\r\n\r\n", 1)[0]
    if not head.startswith(b"HTTP/"):
        return False, "closed"
    status = head.split(b" ", 2)[1].decode()
    return DAEMON_MARK in head.lower(), status


def verdict(reached, status):
    return "admitted (%s)" % status if reached else "refused (%s)" % status


def verdicts(socket_path):
    """What became of each target of TARGETS: (reached the daemon, status) for each, in order."""
    return [probe(socket_path, method, target) for method, target in TARGETS]


def differences(ours, theirs):
    """The targets two lists of verdicts judge otherwise: (method, target, our verdict, theirs)."""
    return [(method, target, verdict(*mine), verdict(*other))
            for (method, target), mine, other in zip(TARGETS, ours, theirs) if mine[0] != other[0]]


def table(columns):
    """Every target's verdict in each column ((label, verdicts) pairs), as a markdown table."""
    lines = ["| request | %s |" % " | ".join(label for label, _ in columns), "|---|" + "---|" * len(columns)]
    for i, (method, target) in enumerate(TARGETS):
        lines.append("| `%s %s` | %s |" % (method, target.replace("|", "\\|"),
                                           " | ".join(verdict(*found[i]) for _, found in columns)))
    return "\n".join(lines)


def report(label, differences):
    """The check's lines for one peer."""
    if not differences:
        return ["%s: filters as sockward on all %d targets (admitted: reached the daemon)" % (label, len(TARGETS))]
    lines = ["%s: LEFT OUT of the measurement: judges %d of %d targets otherwise than sockward:"
             % (label, len(differences), len(TARGETS))]
    lines += ["    %s %s: sockward %s, %s %s" % (method, target, ours, label, theirs)
              for method, target, ours, theirs in differences]
    return lines
