# Prints where Python looks for packages under an install prefix, relative to
# it: Debian's interpreter reads /usr/lib/python3/dist-packages for the
# system prefix and <prefix>/lib/python3.X/dist-packages for /usr/local.
import sys
import sysconfig

prefix = sys.argv[1].rstrip("/") or "/"
schemes = sysconfig.get_scheme_names()
if prefix == "/usr" and "deb_system" in schemes:
    scheme = "deb_system"
elif prefix == "/usr/local" and "posix_local" in schemes:
    scheme, prefix = "posix_local", "/usr"  # the scheme adds the /local itself
else:
    scheme = "posix_prefix"
path = sysconfig.get_path("platlib", scheme, vars={"platbase": prefix, "base": prefix})
root = sys.argv[1].rstrip("/")
print(path[len(root) + 1:] if path.startswith(root + "/") else path, end="")
