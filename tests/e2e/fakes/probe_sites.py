"""The thirteen probed services of the fake internet.

Every service answers "available" until a test scripts another word with
`World.script(service, word)`: the word is kept in SHARE/world/probe_script.json
and read on each request. Words that need a dropped or held first request
("failed" for most services, "timeout") are done with the world's overrides;
`first_request(service)` names the host and path of that request.
"""
import json
import os

from fakes import codehost
from fakes.web import Reply, Site, json_reply

SCRIPT = "/run/zarn-box/world/probe_script.json"

# The values the test installation (install.json) carries.
NETFLIX_TOKEN = "FakeSpeedTestToken0123456789abcd"
DISNEY_KEY = "ZmFrZS1kaXNuZXktY2xpZW50LWt.ZmFrZS1kaXNuZXktY2xpZW50LWtleS1zZWNvbmQtcGF"


def word(service):
    try:
        with open(SCRIPT) as f:
            return json.load(f).get(service, "available")
    except (OSError, ValueError):
        return "available"


# The first request of each service: what "failed" drops and "timeout" holds.
FIRST = {
    "google": ("www.google.com", "/generate_204"),
    "github": ("github.com", "/"),
    "discord": ("discord.com", "/api/v9/auth/location-metadata"),
    "claude": ("claude.ai", "/cdn-cgi/trace"),
    "chatgpt": ("ios.chat.openai.com", "/"),
    "gemini": ("gemini.google.com", "/"),
    "youtube": ("www.youtube.com", "/premium"),
    "netflix": ("api.fast.com", "/netflix/speedtest/v2"),
    "disney-plus": ("disney.api.edge.bamgrid.com", "/devices"),
    "prime-video": ("www.primevideo.com", "/"),
    "spotify": ("www.spotify.com", "/api/content/v1/country-selector"),
    "tiktok": ("www.tiktok.com", "/"),
    "bilibili": ("api.bilibili.com", "/pgc/player/web/playurl"),
}


def first_request(service):
    return FIRST[service]


CODES = {"available": 200, "restricted": 403, "unavailable": 500}


def page(service, text):
    """TEXT, or with the word "big" an 8 MiB page ending in TEXT ("available")."""
    if word(service) == "big":
        return " " * ((8 << 20) - len(text)) + text
    return text

# github.com is the code host's fake site too: the probe adds its page there.
github = codehost.downloads
discord = Site("discord.com")


@github.route("GET", "/")
def github_home(req):
    return Reply(CODES.get(word("github"), 200), "<html>github</html>")


github.routes.insert(0, github.routes.pop())  # ahead of the code host's catch-all


@discord.route("GET", "/api/v9/auth/location-metadata")
def discord_location(req):
    return json_reply({"country_code": "jp"}, CODES.get(word("discord"), 200))


claude = Site("claude.ai")


@claude.route("GET", "/cdn-cgi/trace")
def claude_trace(req):
    loc = {"available": "loc=SG\n", "unsupported-region": "loc=CN\n"}.get(word("claude"), "")
    return Reply(200, "fl=1\nip=203.0.113.9\n" + loc)


chatgpt_ios = Site("ios.chat.openai.com")
chatgpt_web = Site("chatgpt.com")
openai_api = Site("api.openai.com")

IOS_PAGES = {
    "disallowed-isp": "You may be connected to a disallowed ISP.",
    "blocked": "Sorry, you have been blocked",
    "available": "Request is not allowed. Please try again later.",
    "unsupported-region": "Request is not allowed. Please try again later.",
}


@chatgpt_ios.route("GET", "/")
def chatgpt_ios_page(req):
    return Reply(403, "<html>" + IOS_PAGES.get(word("chatgpt"), "nothing here") + "</html>")


@chatgpt_web.route("GET", "/cdn-cgi/trace")
def chatgpt_trace(req):
    return Reply(200, "fl=1\nloc=US\n")


@openai_api.route("GET", "/compliance/cookie_requirements")
def openai_compliance(req):
    if word("chatgpt") == "unsupported-region":
        return json_reply({"error": {"code": "unsupported_country"}}, 403)
    return json_reply({"cookie_consent": False})


gemini = Site("gemini.google.com")


@gemini.route("GET", "/")
def gemini_home(req):
    code = {"available": "USA", "unsupported-region": "HKG", "big": "USA"}.get(word("gemini"), "ISL")
    return Reply(200, page("gemini", '<script>window.x=[null,2,1,200,"' + code + '",1]</script>'))


youtube = Site("www.youtube.com")


@youtube.route("GET", "/premium")
def youtube_premium(req):
    w = word("youtube")
    if w == "unsupported-region":
        return Reply(200, 'YouTube Premium is not available in your country "countryCode":"CN"')
    if w == "restricted":
        return Reply(403, "forbidden")
    if w == "unavailable":
        return Reply(404, "gone")
    return Reply(200, page("youtube", '<html>{"INNERTUBE":{"GL":"JP","HL":"en"}}</html>'))


netflix = Site("www.netflix.com")
fast = Site("api.fast.com")

# Title A, title B for each word (after the speed test was dropped).
TITLES = {
    "available": (200, 404),
    "originals-only": (404, 404),
    "unsupported-region": (403, 200),
    "unavailable": (500, 500),
    "restricted": (429, 500),
    "failed": (None, 500),
}


@fast.route("GET", "/netflix/speedtest/v2")
def netflix_speedtest(req):
    if req.query.get("token") != NETFLIX_TOKEN:
        return json_reply({"error": "bad token"}, 401)
    if word("netflix") == "blocked":
        return Reply(403, "")
    return json_reply({"client": {}, "targets": [{"url": "https://x", "location": {"city": "Singapore", "country": "sg"}}]})


@netflix.route("GET", "/title/{title}")
def netflix_title(req, title):
    a, b = TITLES.get(word("netflix"), (200, 404))
    if title == "81280792":
        return Reply(a or 500, "title A")
    if title == "70143836":
        return Reply(b, "title B")
    if title == "80018499":
        return Reply(301, "", headers={"Location": "https://www.netflix.com/jp/title/80018499"})
    return Reply(404, "")


@netflix.route("GET", "/jp/title/{title}")
def netflix_jp_title(req, title):
    return Reply(200, "title in jp")


disney = Site("disney.api.edge.bamgrid.com")


@disney.route("POST", "/devices")
def disney_devices(req):
    if req.headers.get("Authorization") != "Bearer " + DISNEY_KEY:
        return Reply(401, "")
    w = word("disney-plus")
    if w == "blocked":
        return Reply(403, "")
    if w == "failed":
        return json_reply({"errors": []})
    return json_reply({"assertion": "fake-assertion"})


@disney.route("POST", "/token")
def disney_token(req):
    return json_reply({"refresh_token": "fake-refresh", "access_token": "x"})


@disney.route("POST", "/graph/v1/device/graphql")
def disney_graphql(req):
    w = word("disney-plus")
    if w == "unavailable":
        return Reply(200, '{"data":{"session":{"location":{"countryCode":null}}}}')
    flag = "false" if w == "coming-soon" else "true"
    return Reply(200, '{"extensions":{"sdk":{"session":{"inSupportedLocation":' + flag +
                 ',"location":{"countryCode":"US"}}}}}')


prime = Site("www.primevideo.com")


@prime.route("GET", "/")
def prime_home(req):
    w = word("prime-video")
    if w == "unsupported-region":
        return Reply(200, '{"isServiceRestricted":true}')
    if w in ("available", "big"):
        return Reply(200, page("prime-video", '<html>{"currentTerritory":"DE","x":1}</html>'))
    return Reply(200, "<html></html>")


spotify = Site("www.spotify.com")


@spotify.route("GET", "/api/content/v1/country-selector")
def spotify_country(req):
    code = {"unsupported-region": 451, "unavailable": 404, "restricted": 429}.get(word("spotify"), 200)
    return json_reply({"countryCode": "se"}, code)


tiktok = Site("www.tiktok.com")


@tiktok.route("GET", "/")
def tiktok_home(req):
    w = word("tiktok")
    if w == "unsupported-region":
        return Reply(403, "")
    if w == "failed":
        return Reply(500, "")
    return Reply(200, page("tiktok", '<script id="x">{"app-context":{"language":"en","region":"US"}}</script>'))


bilibili = Site("api.bilibili.com")


@bilibili.route("GET", "/pgc/player/web/playurl")
def bilibili_playurl(req):
    w = word("bilibili")
    first = req.query.get("avid") == "82846771"
    if w == "available-hk":
        code = -10403 if first else 0
    elif w == "unsupported-region":
        code = -10403
    elif w == "failed":
        code = -404
    else:
        code = 0
    return json_reply({"code": code, "message": "fake"})


# A plain download for traffic figures: /bytes/N answers N bytes.
lab = Site("lab.zarn.test")


@lab.route("GET", "/bytes/{n}")
def lab_bytes(req, n):
    return Reply(200, b"x" * min(int(n), 64 << 20), "application/octet-stream")


SITES = [lab, discord, claude, chatgpt_ios, chatgpt_web, openai_api, gemini, youtube,
         netflix, fast, disney, prime, spotify, tiktok, bilibili]


def overrides_for(service, w, hold_ms):
    """The world overrides a word needs: a dropped or held first request."""
    host, path = FIRST[service]
    if service == "google" and w in CODES:
        return [{"host": host, "path": path, "status": CODES[w]}]
    if w == "timeout":
        return [{"host": host, "path": path, "delay_ms": hold_ms}]
    if w == "failed" and service != "netflix":
        return [{"host": host, "path": path, "drop": True}]
    if service == "netflix" and w not in ("available", "blocked"):
        rules = [{"host": "api.fast.com", "path": path, "drop": True}]
        if w == "failed":
            rules.append({"host": "www.netflix.com", "path": "/title/81280792", "drop": True})
        return rules
    return []
