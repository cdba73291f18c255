"""Reading a systemd unit, an environment file and a system-call filter as systemd does."""
import shlex
import subprocess


def read_unit(path):
    """{section: {key: [values in order]}}; an empty assignment resets the key's list."""
    sections = {}
    current = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            key, _, value = line.partition("=")
            values = current.setdefault(key.strip(), [])
            value = value.strip()
            if value:
                values.append(value)
            else:
                values.clear()
    return sections


def read_environment_file(path):
    """KEY=VALUE lines; comments and blank lines skipped, one level of shell quoting removed."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, _, value = line.partition("=")
            words = shlex.split(value)
            env[key.strip()] = words[0] if words else ""
    return env


def _members(group, cache={}):
    """The system calls of one @group, with its nested groups expanded."""
    if group not in cache:
        listed = subprocess.run(["systemd-analyze", "syscall-filter", group], capture_output=True,
                                text=True, check=True, timeout=30).stdout.split("\n")[1:]
        names = set()
        for entry in (line.strip() for line in listed):
            if entry.startswith("@"):
                names |= _members(entry)
            elif entry and not entry.startswith("#"):
                names.add(entry)
        cache[group] = names
    return cache[group]


def allowed_system_calls(assignments):
    """The calls a SystemCallFilter= list lets through, when it starts with an allow list."""
    allowed = set()
    for assignment in assignments:
        deny = assignment.startswith("~")
        items = assignment.lstrip("~").split()
        names = set().union(*(_members(i) if i.startswith("@") else {i} for i in items))
        allowed = allowed - names if deny else allowed | names
    return allowed
