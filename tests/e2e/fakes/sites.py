"""The fake internet's services. Add a Site here to fake another host.

Every name of every site in SITES resolves to the box's loopback through
its /etc/hosts and is in the test server certificate.
"""
from fakes import codehost, geodata, panel, probe_sites
from fakes.web import Reply, Site

# Connectivity probes: answer 204 with an empty body, like the real ones.
probes = Site("www.gstatic.com", "connectivitycheck.gstatic.com", "cp.cloudflare.com",
              "www.google.com")


@probes.route("GET", "/generate_204")
def generate_204(req):
    return Reply(204)


SITES = [probes] + codehost.SITES + geodata.SITES + probe_sites.SITES
SITES += [panel.panel, panel.resolvers, panel.sources]  # panel, DNS-over-HTTPS, bootstrap
