/*
 * Holds the catalogue of container presets as plain data and looks entries up by key. The first
 * call to presets() runs build_table(), which appends the entries in order, and keeps the result
 * in a function-local static; get_preset() scans that same vector and returns pointers into it.
 * Within an entry the field keys tie the parts together: image, env and command templates name
 * them as {KEY} or {KEY?on:off}, and http_port_field and checks name them directly, so a renamed
 * key must be changed in those places too. The placeholders {publicUrl} and {publicHost} match no
 * field key.
 */
#include "presets.h"

namespace cv::agent {
namespace {

using K = FieldCheck::Kind;

// Builds an on/off field. It has no parameter for advanced, required or create_only, so checkboxes
// that need one of those, such as the EULA fields, are written out in full instead.
PresetField checkbox(std::string key, std::string label, bool on, std::string help = {}) {
  // The state is kept as the text "true" or "false", not as a bool. Images want different
  // spellings, so a template picks its own pair of words: {ONLINE_MODE?TRUE:FALSE} in one preset,
  // {ONLINE_MODE?true:false} in another, {APPENDONLY?yes:no} in a third.
  return {.key = std::move(key), .label = std::move(label), .type = "checkbox",
          .help = std::move(help), .default_value = on ? "true" : "false"};
}

// Builds a field marked secret with a length check from min_length to 256. No template in the
// table names a secret field in braces, so keep secrets out of env and command placeholders when
// adding an entry. Fields that need a secret_name or another upper limit are written out by hand.
PresetField password(std::string key, std::string label, bool required, std::string help = {},
                     int64_t min_length = 8) {
  // The check is set even when required is false, so an optional password still carries a minimum:
  // with min_length 4, the range is 4 to 256. The help texts that say "Leave empty" rely on an
  // empty optional value being accepted despite that minimum.
  return {.key = std::move(key), .label = std::move(label), .type = "password",
          .required = required, .help = std::move(help), .secret = true,
          .check = {K::kLength, min_length, 256}};
}

// The option list shared by the two Minecraft server presets. Each call returns a fresh vector
// that its field then owns, while the default stays with the field: "normal" for Java, "easy" for
// Bedrock. Removing or renaming a value here means checking both defaults, since a default has to
// be one of the option values.
std::vector<PresetOption> difficulties() {
  return {{"peaceful", "Peaceful"}, {"easy", "Easy"}, {"normal", "Normal"}, {"hard", "Hard"}};
}

// Builds the whole table, one push_back per preset. The entries use designated initialisers, which
// C++ requires in the order the members are declared, so a member put in the wrong place does not
// compile, while one left out keeps its default. Nothing checks that keys are unique; with a
// duplicate, get_preset() would find the earlier entry and never reach the later one.
std::vector<Preset> build_table() {
  std::vector<Preset> t;

  // MaxRAMPercentage sizes the Java heap from the memory the JVM sees instead of a fixed number,
  // so the heap follows the container limit: with 4096 MB, 75 percent gives a heap of up to 3072
  // MB and leaves 1024 MB for threads, metaspace and native buffers. A fixed heap size would have
  // to be changed with every new limit.
  t.push_back({
      .key = "minecraft", .name = "Minecraft: Java Edition", .category = "Game servers",
      .tagline = "Vanilla, Paper, Fabric or Forge server for Java players.",
      .detail = "Port 25565 · world saved in the project volume",
      .cpu_limit = 2, .mem_limit_mb = 4096, .volume_path = "/data",
      .fields = {
          {.key = "TYPE", .label = "Server type", .type = "select",
           .options = {{"VANILLA", "Vanilla"}, {"PAPER", "Paper"}, {"FABRIC", "Fabric"},
                       {"FORGE", "Forge"}, {"PURPUR", "Purpur"}},
           .required = true, .default_value = "PAPER"},
          {.key = "VERSION", .label = "Minecraft version", .type = "version",
           .options = {{"LATEST", "Latest release"}, {"1.21.4", "1.21.4"}, {"1.21.1", "1.21.1"},
                       {"1.20.6", "1.20.6"}, {"1.20.4", "1.20.4"}, {"1.19.4", "1.19.4"}},
           .required = true, .default_value = "LATEST", .create_only = true},
          {.key = "MOTD", .label = "Message of the day", .type = "text",
           .placeholder = "A Minecraft Server", .check = {K::kLength, 1, 120}},
          {.key = "DIFFICULTY", .label = "Difficulty", .type = "select", .options = difficulties(),
           .required = true, .default_value = "normal"},
          {.key = "MODE", .label = "Game mode", .type = "select",
           .options = {{"survival", "Survival"}, {"creative", "Creative"},
                       {"adventure", "Adventure"}, {"spectator", "Spectator"}},
           .required = true, .default_value = "survival"},
          {.key = "MAX_PLAYERS", .label = "Maximum players", .type = "number",
           .required = true, .default_value = "20", .check = {K::kInteger, 1, 200}},
          checkbox("ONLINE_MODE", "Verify players with Mojang accounts", true),
          {.key = "OPS", .label = "Operators", .type = "text",
           .placeholder = "Notch,jeb_", .help = "Comma-separated player names with operator rights.",
           .advanced = true, .check = {K::kLength, 1, 500}},
          {.key = "EULA", .label = "I accept the Minecraft EULA", .type = "checkbox",
           .required = true, .help = "https://aka.ms/MinecraftEULA", .default_value = "false"},
      },
      .tcp_ports = {25565},
      .image = "itzg/minecraft-server:java21",
      .env = {{"EULA", "TRUE"}, {"TYPE", "{TYPE}"}, {"VERSION", "{VERSION}"},
              {"MOTD", "{MOTD}"}, {"DIFFICULTY", "{DIFFICULTY}"}, {"MODE", "{MODE}"},
              {"MAX_PLAYERS", "{MAX_PLAYERS}"}, {"ONLINE_MODE", "{ONLINE_MODE?TRUE:FALSE}"},
              {"OPS", "{OPS}"}, {"MEMORY", ""}, {"JVM_XX_OPTS", "-XX:MaxRAMPercentage=75"}},
  });

  // The port appears twice, in udp_ports and in SERVER_PORT, and the two must agree, or the server
  // listens on a port that is not the listed one. Bedrock speaks UDP, so the port belongs in
  // udp_ports and there is no TCP entry.
  t.push_back({
      .key = "minecraft-bedrock", .name = "Minecraft: Bedrock Edition", .category = "Game servers",
      .tagline = "Dedicated server for phones, consoles and Windows players.",
      .detail = "UDP port 19132 · x86-64 only",
      .cpu_limit = 2, .mem_limit_mb = 2048, .volume_path = "/data",
      .fields = {
          {.key = "SERVER_NAME", .label = "Server name", .type = "text", .required = true,
           .default_value = "Bedrock Server", .check = {K::kName, 1, 64}},
          {.key = "VERSION", .label = "Server version", .type = "version",
           .options = {{"LATEST", "Latest release"}, {"PREVIEW", "Preview"}},
           .required = true, .default_value = "LATEST"},
          {.key = "GAMEMODE", .label = "Game mode", .type = "select",
           .options = {{"survival", "Survival"}, {"creative", "Creative"}, {"adventure", "Adventure"}},
           .required = true, .default_value = "survival"},
          {.key = "DIFFICULTY", .label = "Difficulty", .type = "select", .options = difficulties(),
           .required = true, .default_value = "easy"},
          {.key = "MAX_PLAYERS", .label = "Maximum players", .type = "number", .required = true,
           .default_value = "10", .check = {K::kInteger, 1, 100}},
          checkbox("ALLOW_CHEATS", "Allow cheats", false),
          checkbox("ONLINE_MODE", "Require Xbox Live sign-in", true),
          {.key = "EULA", .label = "I accept the Minecraft EULA", .type = "checkbox",
           .required = true, .help = "https://aka.ms/MinecraftEULA", .default_value = "false"},
      },
      .udp_ports = {19132},
      .image = "itzg/minecraft-bedrock-server:latest",
      .env = {{"EULA", "TRUE"}, {"SERVER_NAME", "{SERVER_NAME}"}, {"VERSION", "{VERSION}"},
              {"GAMEMODE", "{GAMEMODE}"}, {"DIFFICULTY", "{DIFFICULTY}"},
              {"MAX_PLAYERS", "{MAX_PLAYERS}"}, {"ALLOW_CHEATS", "{ALLOW_CHEATS?true:false}"},
              {"ONLINE_MODE", "{ONLINE_MODE?true:false}"}, {"SERVER_PORT", "19132"}},
      .x86_only = true,
  });

  // The heap is a choice from a fixed list here, not a percentage. The largest choice, 768 MB,
  // stays 256 MB below the 1024 MB container limit, which leaves room for the memory Java uses
  // outside the heap. A larger option would need a larger mem_limit_mb as well.
  t.push_back({
      .key = "minecraft-proxy", .name = "Minecraft proxy", .category = "Game servers",
      .tagline = "Velocity, Waterfall or BungeeCord in front of your Java servers.",
      .detail = "Port 25577 · configuration in the project volume",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/server",
      .fields = {
          {.key = "TYPE", .label = "Proxy software", .type = "select",
           .options = {{"VELOCITY", "Velocity"}, {"WATERFALL", "Waterfall"},
                       {"BUNGEECORD", "BungeeCord"}},
           .required = true, .default_value = "VELOCITY", .create_only = true},
          {.key = "MEMORY", .label = "Java heap", .type = "select",
           .options = {{"256m", "256 MB"}, {"512m", "512 MB"}, {"768m", "768 MB"}},
           .required = true, .default_value = "512m", .advanced = true},
      },
      .tcp_ports = {25577},
      .image = "itzg/mc-proxy:latest",
      .env = {{"TYPE", "{TYPE}"}, {"MEMORY", "{MEMORY}"}},
  });

  // SERVER_PORT gives the first of the two UDP ports, 2456, and 2457 follows it, so moving the
  // server means changing both numbers in the list along with the variable. The checks entry names
  // two field keys and a message, because the rule compares the password with the server name and
  // cannot be expressed by the check of a single field. The password passes 5 as its minimum in
  // place of the helper's default of 8, matching its help text.
  t.push_back({
      .key = "valheim", .name = "Valheim", .category = "Game servers",
      .tagline = "Dedicated Viking survival world for you and your friends.",
      .detail = "UDP ports 2456–2457 · automatic world backups",
      .cpu_limit = 2, .mem_limit_mb = 4096, .volume_path = "/config",
      .fields = {
          {.key = "SERVER_NAME", .label = "Server name", .type = "text", .required = true,
           .default_value = "My Valheim Server", .check = {K::kName, 1, 64}},
          {.key = "WORLD_NAME", .label = "World name", .type = "text", .required = true,
           .help = "Letters, digits and “_” only.", .default_value = "Dedicated",
           .create_only = true, .check = {K::kIdentifier, 1, 32}},
          password("SERVER_PASS", "Server password", true,
                   "At least 5 characters; it must not appear in the server name.", 5),
          checkbox("SERVER_PUBLIC", "List in the community server browser", false),
      },
      .udp_ports = {2456, 2457},
      .image = "lloesche/valheim-server:latest",
      .env = {{"SERVER_NAME", "{SERVER_NAME}"}, {"WORLD_NAME", "{WORLD_NAME}"},
              {"SERVER_PORT", "2456"}, {"SERVER_PUBLIC", "{SERVER_PUBLIC?true:false}"}},
      .checks = {{"SERVER_PASS", "SERVER_NAME",
                  "The server password must not appear in the server name."}},
      .x86_only = true,
  });

  // Game traffic uses UDP 34197 and RCON uses TCP 27015, so the two ports sit in different lists.
  // SAVE_NAME is create_only because another name would point the server at a different save, and
  // with GENERATE_NEW_SAVE on, a missing save leads to a new map. UPDATE_MODS_ON_START is spelled
  // out since checkbox() cannot set advanced.
  t.push_back({
      .key = "factorio", .name = "Factorio", .category = "Game servers",
      .tagline = "Headless factory server with autosaves.",
      .detail = "UDP port 34197 · RCON on 27015",
      .cpu_limit = 2, .mem_limit_mb = 2048, .volume_path = "/factorio",
      .fields = {
          {.key = "SAVE_NAME", .label = "Save name", .type = "text", .required = true,
           .default_value = "world", .create_only = true, .check = {K::kIdentifier, 1, 64}},
          checkbox("GENERATE_NEW_SAVE", "Create a new map when the save is missing", true),
          {.key = "UPDATE_MODS_ON_START", .label = "Update mods on start", .type = "checkbox",
           .default_value = "false", .advanced = true},
      },
      .tcp_ports = {27015},
      .udp_ports = {34197},
      .image = "factoriotools/factorio:1.1.110",
      .env = {{"SAVE_NAME", "{SAVE_NAME}"}, {"GENERATE_NEW_SAVE", "{GENERATE_NEW_SAVE?true:false}"},
              {"UPDATE_MODS_ON_START", "{UPDATE_MODS_ON_START?true:false}"}},
      .x86_only = true,
  });

  // Both ports are repeated in env: PORT must match the UDP entry 8211 and RCON_PORT the TCP entry
  // 25575. The join password is optional with a minimum of 4, while the admin password is required
  // and takes the helper's default minimum of 8. The upper limit of 32 for PLAYERS matches the
  // number in the tagline.
  t.push_back({
      .key = "palworld", .name = "Palworld", .category = "Game servers",
      .tagline = "Dedicated Palworld server for up to 32 players.",
      .detail = "UDP port 8211 · needs 8 GB of memory or more",
      .cpu_limit = 4, .mem_limit_mb = 8192, .volume_path = "/palworld",
      .fields = {
          {.key = "SERVER_NAME", .label = "Server name", .type = "text", .required = true,
           .default_value = "Palworld Server", .check = {K::kName, 1, 64}},
          {.key = "PLAYERS", .label = "Maximum players", .type = "number", .required = true,
           .default_value = "16", .check = {K::kInteger, 1, 32}},
          password("SERVER_PASSWORD", "Join password", false, "Leave empty for an open server.", 4),
          password("ADMIN_PASSWORD", "Admin password", true, "Used for RCON and in-game admin."),
          checkbox("MULTITHREADING", "Use several CPU cores", true),
      },
      .tcp_ports = {25575},
      .udp_ports = {8211},
      .image = "thijsvanloef/palworld-server-docker:latest",
      .env = {{"PORT", "8211"}, {"SERVER_NAME", "{SERVER_NAME}"}, {"PLAYERS", "{PLAYERS}"},
              {"MULTITHREADING", "{MULTITHREADING?true:false}"}, {"RCON_ENABLED", "true"},
              {"RCON_PORT", "25575"}, {"COMMUNITY", "false"}},
      .x86_only = true,
  });

  // Port 7777 is listed under both protocols because a TCP entry does not cover UDP; dropping
  // either one cuts off part of the traffic. AUTOSAVENUM is not required but has the default "5",
  // so its template has a value to use when the user leaves the field alone.
  t.push_back({
      .key = "satisfactory", .name = "Satisfactory", .category = "Game servers",
      .tagline = "Dedicated factory-building server for co-op sessions.",
      .detail = "Port 7777 (TCP and UDP) · needs 8 GB of memory or more",
      .cpu_limit = 4, .mem_limit_mb = 8192, .volume_path = "/config",
      .fields = {
          {.key = "MAXPLAYERS", .label = "Maximum players", .type = "number", .required = true,
           .default_value = "4", .check = {K::kInteger, 1, 16}},
          {.key = "AUTOSAVENUM", .label = "Autosaves to keep", .type = "number",
           .default_value = "5", .advanced = true, .check = {K::kInteger, 1, 50}},
          checkbox("STEAMBETA", "Use the experimental branch", false),
      },
      .tcp_ports = {7777, 8888},
      .udp_ports = {7777},
      .image = "wolveix/satisfactory-server:latest",
      .env = {{"MAXPLAYERS", "{MAXPLAYERS}"}, {"AUTOSAVENUM", "{AUTOSAVENUM}"},
              {"STEAMBETA", "{STEAMBETA?true:false}"}, {"PUID", "1000"}, {"PGID", "1000"}},
      .x86_only = true,
  });

  // The field keys differ from the names the image reads, so env translates them, for example
  // {SERVER_NAME} into CS2_SERVERNAME. Secrets are left out of env and carry the image's variable
  // name in secret_name instead, such as SRCDS_TOKEN for STEAM_TOKEN. They are written out because
  // password() sets no secret_name and fixes the upper limit at 256, where these use 64 and 128.
  // CS2_PORT has to match 27015 in both port lists. This is the one preset marked owner_only.
  t.push_back({
      .key = "csgo", .name = "Counter-Strike 2", .category = "Game servers",
      .tagline = "Dedicated Counter-Strike 2 server with your own rules.",
      .detail = "Port 27015 (TCP and UDP) · needs a Steam game server token",
      .cpu_limit = 2, .mem_limit_mb = 4096, .volume_path = "/home/steam/cs2-dedicated",
      .fields = {
          {.key = "SERVER_NAME", .label = "Server name", .type = "text", .required = true,
           .default_value = "Counter-Strike 2 Server", .check = {K::kName, 1, 64}},
          {.key = "GAME_MODE", .label = "Game mode", .type = "select",
           .options = {{"competitive", "Competitive"}, {"casual", "Casual"},
                       {"deathmatch", "Deathmatch"}, {"wingman", "Wingman"}},
           .required = true, .default_value = "competitive"},
          {.key = "START_MAP", .label = "Starting map", .type = "select",
           .options = {{"de_dust2", "Dust II"}, {"de_mirage", "Mirage"}, {"de_inferno", "Inferno"},
                       {"de_nuke", "Nuke"}, {"de_ancient", "Ancient"}, {"de_anubis", "Anubis"}},
           .required = true, .default_value = "de_dust2"},
          {.key = "MAX_PLAYERS", .label = "Maximum players", .type = "number", .required = true,
           .default_value = "10", .check = {K::kInteger, 2, 64}},
          {.key = "STEAM_TOKEN", .label = "Steam game server token", .type = "password",
           .required = true, .help = "Create one at steamcommunity.com/dev/managegameservers.",
           .secret = true, .secret_name = "SRCDS_TOKEN", .check = {K::kLength, 16, 64}},
          {.key = "SERVER_PASSWORD", .label = "Join password", .type = "password",
           .help = "Leave empty for an open server.", .secret = true, .secret_name = "CS2_PW",
           .check = {K::kLength, 4, 128}},
          {.key = "RCON_PASSWORD", .label = "RCON password", .type = "password", .required = true,
           .secret = true, .secret_name = "CS2_RCONPW", .check = {K::kLength, 8, 128}},
      },
      .tcp_ports = {27015},
      .udp_ports = {27015, 27020},
      .image = "joedwards32/cs2:latest",
      .env = {{"CS2_SERVERNAME", "{SERVER_NAME}"}, {"CS2_GAMEALIAS", "{GAME_MODE}"},
              {"CS2_STARTMAP", "{START_MAP}"}, {"CS2_MAXPLAYERS", "{MAX_PLAYERS}"},
              {"CS2_PORT", "27015"}},
      .x86_only = true,
      .owner_only = true,
  });

  // The volume path is the directory from which the stock nginx image serves files, so files
  // placed in the volume are served without any configuration. With another path nginx would show
  // its own welcome page. Port 80 is that image's default and has to stay in step with http_port.
  t.push_back({
      .key = "static-site", .name = "Static website", .category = "Web & apps",
      .tagline = "Host built HTML, CSS, JavaScript and assets.",
      .detail = "ZIP or GitHub deployment \u00b7 HTTPS endpoint",
      .cpu_limit = 0.5, .mem_limit_mb = 256, .volume_path = "/usr/share/nginx/html",
      .http_port = 80,
      .image = "nginx:alpine",
  });

  // The user picks the port, so http_port_field names the PORT field in place of a fixed
  // http_port, and env passes the same value to the app; both then follow one setting. The range
  // starts at 1024, above the privileged ports. The command runs npm ci when a lock file exists,
  // otherwise npm install when there is a package.json; with neither, the if still succeeds and
  // the start command runs. A failed install stops the chain before exec. With the defaults the
  // image becomes node:22-alpine and the last step exec npm start.
  t.push_back({
      .key = "app", .name = "Node.js app", .category = "Web & apps",
      .tagline = "Run a Node.js web application from the project files.",
      .detail = "Installs dependencies and runs your start command",
      .cpu_limit = 1, .mem_limit_mb = 512, .volume_path = "/app",
      .fields = {
          {.key = "NODE_VERSION", .label = "Node.js version", .type = "version",
           .options = {{"22", "22 LTS"}, {"20", "20 LTS"}, {"18", "18"}},
           .required = true, .default_value = "22"},
          {.key = "START_COMMAND", .label = "Start command", .type = "text", .required = true,
           .help = "Run from the project folder after the dependencies are installed.",
           .default_value = "npm start", .check = {K::kLength, 1, 500}},
          {.key = "PORT", .label = "Port the app listens on", .type = "number", .required = true,
           .default_value = "3000", .check = {K::kInteger, 1024, 65535}},
      },
      .http_port_field = "PORT",
      .image = "node:{NODE_VERSION}-alpine",
      .env = {{"NODE_ENV", "production"}, {"PORT", "{PORT}"}, {"HOST", "0.0.0.0"}},
      .command = {"sh", "-c",
                  "cd /app && if [ -f package-lock.json ]; then npm ci --omit=dev; "
                  "elif [ -f package.json ]; then npm install --omit=dev; fi && exec {START_COMMAND}"},
  });

  // Installs dependencies the same way as the app preset but handles user text differently:
  // ENTRY_FILE travels through env and the shell expands it inside double quotes, so a name with
  // spaces stays one argument and is not parsed as shell code. Writing {ENTRY_FILE} into the
  // command would lose that. No ports are listed because a bot opens outgoing connections and
  // serves none. The token has its own range of 50 to 100, which password() cannot express because
  // of its fixed upper limit.
  t.push_back({
      .key = "discord-bot", .name = "Discord bot", .category = "Web & apps",
      .tagline = "Keep a Node.js Discord bot online around the clock.",
      .detail = "Bot token kept as a secret",
      .cpu_limit = 0.5, .mem_limit_mb = 512, .volume_path = "/app",
      .fields = {
          {.key = "DISCORD_TOKEN", .label = "Bot token", .type = "password", .required = true,
           .help = "From the Discord developer portal, under Bot.", .secret = true,
           .check = {K::kLength, 50, 100}},
          {.key = "ENTRY_FILE", .label = "Entry file", .type = "text", .required = true,
           .default_value = "index.js", .check = {K::kLength, 1, 200}},
          {.key = "NODE_VERSION", .label = "Node.js version", .type = "version",
           .options = {{"22", "22 LTS"}, {"20", "20 LTS"}},
           .required = true, .default_value = "22", .advanced = true},
      },
      .image = "node:{NODE_VERSION}-alpine",
      .env = {{"NODE_ENV", "production"}, {"ENTRY_FILE", "{ENTRY_FILE}"}},
      .command = {"sh", "-c",
                  "cd /app && if [ -f package-lock.json ]; then npm ci --omit=dev; "
                  "elif [ -f package.json ]; then npm install --omit=dev; fi && "
                  "exec node \"$ENTRY_FILE\""},
  });

  // Uses the same nginx image, web root and port as static-site; the repository flag is what sets
  // it apart in behaviour. A change to the path or port for one of these nginx presets usually
  // belongs in the others too.
  t.push_back({
      .key = "github-public", .name = "Public GitHub repository", .category = "Deploy from Git",
      .tagline = "Serve the files of a public GitHub repository.",
      .detail = "Redeploy to pull the latest commit",
      .cpu_limit = 0.5, .mem_limit_mb = 256, .volume_path = "/usr/share/nginx/html",
      .http_port = 80,
      .image = "nginx:alpine",
      .repository = true,
  });

  // Matches github-public in image, path, port, limits and the repository flag; the key and the
  // display texts are what differ. Code that must treat private repositories differently therefore
  // has to go by the key.
  t.push_back({
      .key = "github-private", .name = "Private GitHub repository", .category = "Deploy from Git",
      .tagline = "Serve the files of a private GitHub repository with a read-only token.",
      .detail = "Redeploy to pull the latest commit",
      .cpu_limit = 0.5, .mem_limit_mb = 256, .volume_path = "/usr/share/nginx/html",
      .http_port = 80,
      .image = "nginx:alpine",
      .repository = true,
  });

  // The database file is given as an absolute path below volume_path, so posts survive when the
  // container is replaced. If the volume path changes, database__connection__filename must change
  // with it, or the database ends up in the container's own layer and is lost with it. The double
  // underscores are Ghost's way of writing nested settings: database, connection, filename. The
  // url setting matters because Ghost builds its links from it.
  t.push_back({
      .key = "ghost", .name = "Ghost", .category = "Self-hosted apps",
      .tagline = "Publishing platform for blogs and newsletters.",
      .detail = "SQLite database in the project volume",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/var/lib/ghost/content",
      .http_port = 2368,
      .image = "ghost:5.105.0-alpine",
      .env = {{"url", "{publicUrl}"}, {"NODE_ENV", "development"},
              {"database__client", "sqlite3"},
              {"database__connection__filename", "/var/lib/ghost/content/data/ghost.db"}},
  });

  // Needs no fields because the monitors and the first account are set up in the web page. Their
  // data is stored below /app/data, so the volume path must stay there for them to outlive the
  // container.
  t.push_back({
      .key = "uptime-kuma", .name = "Uptime Kuma", .category = "Self-hosted apps",
      .tagline = "Monitor websites and services and get alerted when they go down.",
      .detail = "Status pages and notifications",
      .cpu_limit = 0.5, .mem_limit_mb = 512, .volume_path = "/app/data",
      .http_port = 3001,
      .image = "louislam/uptime-kuma:1.23.16",
  });

  // Sign-ups start switched off, so somebody has to turn them on to register the first accounts
  // and can turn them off again afterwards, as the help text says. ADMIN_TOKEN is optional but
  // carries a minimum of 24, so the field is meant to be either empty or long. DOMAIN takes the
  // full public address including the scheme, not just the host name.
  t.push_back({
      .key = "vaultwarden", .name = "Vaultwarden", .category = "Self-hosted apps",
      .tagline = "Password manager server compatible with the Bitwarden apps.",
      .detail = "Admin page protected by a token",
      .cpu_limit = 0.5, .mem_limit_mb = 512, .volume_path = "/data",
      .fields = {
          checkbox("SIGNUPS_ALLOWED", "Allow new accounts to sign up", false,
                   "Turn this off once your accounts exist."),
          password("ADMIN_TOKEN", "Admin page token", false,
                   "Leave empty to switch the admin page off.", 24),
      },
      .http_port = 80,
      .image = "vaultwarden/server:1.32.7",
      .env = {{"DOMAIN", "{publicUrl}"}, {"SIGNUPS_ALLOWED", "{SIGNUPS_ALLOWED?true:false}"}},
  });

  t.push_back({
      .key = "gitea", .name = "Gitea", .category = "Self-hosted apps",
      .tagline = "Lightweight Git hosting with issues, pull requests and CI.",
      .detail = "Web on port 3000 · SSH on port 22",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/data",
      .fields = {
          {.key = "APP_NAME", .label = "Site title", .type = "text", .required = true,
           .default_value = "Gitea", .check = {K::kName, 1, 64}},
          checkbox("DISABLE_REGISTRATION", "Only the administrator creates accounts", true),
      },
      .tcp_ports = {22},
      .http_port = 3000,
      .image = "gitea/gitea:1.22.6",
      .env = {{"USER_UID", "1000"}, {"USER_GID", "1000"}, {"GITEA__database__DB_TYPE", "sqlite3"},
              {"GITEA__DEFAULT__APP_NAME", "{APP_NAME}"},
              {"GITEA__server__ROOT_URL", "{publicUrl}/"},
              {"GITEA__service__DISABLE_REGISTRATION", "{DISABLE_REGISTRATION?true:false}"}},
  });

  // One time zone field feeds two variables: GENERIC_TIMEZONE controls n8n's schedules and TZ the
  // clock of the container's system, and they would disagree if just one were set. N8N_PORT must
  // equal http_port. WEBHOOK_URL is the address handed to outside services, so it has to be the
  // public one. N8N_SECURE_COOKIE is false so that the sign-in also works over plain HTTP. A key
  // n8n creates for itself is kept in the volume folder, and stored credentials cannot be read
  // without it.
  t.push_back({
      .key = "n8n", .name = "n8n", .category = "Self-hosted apps",
      .tagline = "Workflow automation with hundreds of integrations.",
      .detail = "Workflows and credentials in the project volume",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/home/node/.n8n",
      .fields = {
          {.key = "GENERIC_TIMEZONE", .label = "Time zone", .type = "text",
           .placeholder = "Europe/Berlin", .required = true, .default_value = "UTC",
           .check = {K::kTimezone, 1, 64}},
          password("N8N_ENCRYPTION_KEY", "Credential encryption key", false,
                   "Leave empty to let n8n create one.", 16),
      },
      .http_port = 5678,
      .image = "n8nio/n8n:1.72.1",
      .env = {{"GENERIC_TIMEZONE", "{GENERIC_TIMEZONE}"}, {"TZ", "{GENERIC_TIMEZONE}"},
              {"N8N_HOST", "{publicHost}"}, {"N8N_PORT", "5678"}, {"WEBHOOK_URL", "{publicUrl}/"},
              {"N8N_SECURE_COOKIE", "false"}},
  });

  // The image uses the admin name and password while installing Nextcloud on first start; later
  // changes to these variables do not alter the account, which is why the name is create_only.
  // NEXTCLOUD_TRUSTED_DOMAINS takes {publicHost} without a scheme, and Nextcloud refuses requests
  // for host names that are not on that list. Setting SQLITE_DATABASE selects SQLite, so no
  // separate database container is needed.
  t.push_back({
      .key = "nextcloud", .name = "Nextcloud", .category = "Self-hosted apps",
      .tagline = "Files, calendars and contacts on your own machine.",
      .detail = "SQLite database · admin account created on first start",
      .cpu_limit = 2, .mem_limit_mb = 2048, .volume_path = "/var/www/html",
      .fields = {
          {.key = "NEXTCLOUD_ADMIN_USER", .label = "Admin user name", .type = "text",
           .required = true, .default_value = "admin", .create_only = true,
           .check = {K::kIdentifier, 1, 64}},
          password("NEXTCLOUD_ADMIN_PASSWORD", "Admin password", true, {}, 10),
      },
      .http_port = 80,
      .image = "nextcloud:30.0.4-apache",
      .env = {{"SQLITE_DATABASE", "nextcloud"}, {"NEXTCLOUD_ADMIN_USER", "{NEXTCLOUD_ADMIN_USER}"},
              {"NEXTCLOUD_TRUSTED_DOMAINS", "{publicHost}"}, {"PHP_MEMORY_LIMIT", "512M"}},
  });

  // Grafana reads settings from variables named GF_SECTION_KEY. The user name gets there through
  // env, and the password through secret_name, which is why this field is written out and not
  // built with password(). The admin account is created with the database on first start, so the
  // name is create_only.
  t.push_back({
      .key = "grafana", .name = "Grafana", .category = "Self-hosted apps",
      .tagline = "Dashboards and alerts for your metrics and logs.",
      .detail = "Open-source edition",
      .cpu_limit = 1, .mem_limit_mb = 512, .volume_path = "/var/lib/grafana",
      .fields = {
          {.key = "ADMIN_USER", .label = "Admin user name", .type = "text", .required = true,
           .default_value = "admin", .create_only = true, .check = {K::kIdentifier, 1, 64}},
          {.key = "ADMIN_PASSWORD", .label = "Admin password", .type = "password",
           .required = true, .secret = true, .secret_name = "GF_SECURITY_ADMIN_PASSWORD",
           .check = {K::kLength, 8, 256}},
      },
      .http_port = 3000,
      .image = "grafana/grafana-oss:11.4.0",
      .env = {{"GF_SECURITY_ADMIN_USER", "{ADMIN_USER}"}, {"GF_SERVER_ROOT_URL", "{publicUrl}"},
              {"GF_ANALYTICS_REPORTING_ENABLED", "false"}},
  });

  // The key PASSWORD doubles as the variable name the image reads, and password() sets no
  // secret_name, so renaming the key would break the sign-in. There is no command because the
  // image's entrypoint already does the work, and http_port has to match the 8080 it binds.
  t.push_back({
      .key = "code-server", .name = "code-server", .category = "Self-hosted apps",
      .tagline = "Visual Studio Code in the browser.",
      .detail = "Home folder kept in the project volume",
      .cpu_limit = 2, .mem_limit_mb = 2048, .volume_path = "/home/coder",
      .fields = {
          password("PASSWORD", "Sign-in password", true, {}, 8),
      },
      .http_port = 8080,
      // The image's own entrypoint binds 0.0.0.0:8080 and signs in with $PASSWORD.
      .image = "codercom/code-server:4.96.2",
  });

  // The volume holds /config, where Jellyfin keeps its settings and library database.
  // JELLYFIN_PublishedServerUrl is the address the server announces to clients that search for it;
  // without it they could be given an address inside the container network.
  t.push_back({
      .key = "jellyfin", .name = "Jellyfin", .category = "Self-hosted apps",
      .tagline = "Stream your films, series and music to every device.",
      .detail = "Library and metadata in the project volume",
      .cpu_limit = 2, .mem_limit_mb = 2048, .volume_path = "/config",
      .http_port = 8096,
      .image = "jellyfin/jellyfin:10.10.3",
      .env = {{"JELLYFIN_PublishedServerUrl", "{publicUrl}"}},
  });

  // The command holds arguments without a program name, so it relies on the image's entrypoint
  // being the File Browser binary, unlike the presets whose command starts with sh. The --port
  // value must equal http_port. The database path lies inside /srv, the volume path, so accounts
  // and settings survive a new container; elsewhere they would be reset to the default sign-in.
  t.push_back({
      .key = "filebrowser", .name = "File Browser", .category = "Self-hosted apps",
      .tagline = "Upload, organise and share files from a web page.",
      .detail = "Default sign-in admin / admin · change it at once",
      .cpu_limit = 0.5, .mem_limit_mb = 256, .volume_path = "/srv",
      .http_port = 80,
      .image = "filebrowser/filebrowser:v2.31.2",
      .command = {"--address", "0.0.0.0", "--port", "80", "--root", "/srv", "--database",
                  "/srv/.filebrowser.db"},
  });

  // The option values are image tags and the labels are what the user sees: choosing "17" gives
  // postgres:17.2-alpine. The version is locked after creation because a data directory written by
  // one major version cannot be opened by another. User and database are created while the data
  // directory is still empty, hence create_only. PGDATA is a subfolder of the mount because initdb
  // refuses a directory that is not empty, and a mount point may already hold files such as
  // lost+found. The limit of 63 is PostgreSQL's own length limit for identifiers.
  t.push_back({
      .key = "postgres", .name = "PostgreSQL", .category = "Databases",
      .tagline = "The relational database for your apps.",
      .detail = "Port 5432 · data in the project volume",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/var/lib/postgresql/data",
      .fields = {
          {.key = "VERSION", .label = "PostgreSQL version", .type = "version",
           .options = {{"17.2-alpine", "17"}, {"16.6-alpine", "16"}, {"15.10-alpine", "15"}},
           .required = true, .default_value = "17.2-alpine", .locked_after_create = true},
          {.key = "POSTGRES_USER", .label = "User name", .type = "text", .required = true,
           .default_value = "postgres", .create_only = true, .check = {K::kIdentifier, 1, 63}},
          {.key = "POSTGRES_DB", .label = "Database name", .type = "text", .required = true,
           .default_value = "app", .create_only = true, .check = {K::kIdentifier, 1, 63}},
          password("POSTGRES_PASSWORD", "Password", true, {}, 12),
      },
      .tcp_ports = {5432},
      .image = "postgres:{VERSION}",
      .env = {{"POSTGRES_USER", "{POSTGRES_USER}"}, {"POSTGRES_DB", "{POSTGRES_DB}"},
              {"PGDATA", "/var/lib/postgresql/data/pgdata"}},
  });

  // Two kinds of substitution meet in this command. {APPENDONLY?yes:no} is a template placeholder,
  // so with the box ticked the text reads --appendonly yes. $REDIS_PASSWORD is a shell variable
  // that sh expands when the container starts, so the stored command never contains the password,
  // and the double quotes keep one with spaces in a single argument. exec replaces the shell with
  // redis-server, which then gets SIGTERM directly and can save before it stops.
  t.push_back({
      .key = "redis", .name = "Redis", .category = "Databases",
      .tagline = "In-memory key-value store for caches and queues.",
      .detail = "Port 6379 · password required",
      .cpu_limit = 0.5, .mem_limit_mb = 512, .volume_path = "/data",
      .fields = {
          password("REDIS_PASSWORD", "Password", true, {}, 12),
          checkbox("APPENDONLY", "Write every change to disk (append-only file)", true),
      },
      .tcp_ports = {6379},
      .image = "redis:7.4.1-alpine",
      .command = {"sh", "-c",
                  "exec redis-server --appendonly {APPENDONLY?yes:no} --requirepass \"$REDIS_PASSWORD\""},
  });

  // The chosen version becomes the image tag, so the default gives mariadb:11.4.4. Database, user
  // and passwords are applied when the data directory is first set up and ignored on later starts.
  // The limits of 64 and 80 are MariaDB's maximum lengths for database and user names. Application
  // user and root get separate required passwords of at least 12 characters.
  t.push_back({
      .key = "mariadb", .name = "MariaDB", .category = "Databases",
      .tagline = "MySQL-compatible relational database.",
      .detail = "Port 3306 · data in the project volume",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/var/lib/mysql",
      .fields = {
          {.key = "VERSION", .label = "MariaDB version", .type = "version",
           .options = {{"11.4.4", "11.4 LTS"}, {"10.11.10", "10.11 LTS"}},
           .required = true, .default_value = "11.4.4", .locked_after_create = true},
          {.key = "MARIADB_DATABASE", .label = "Database name", .type = "text", .required = true,
           .default_value = "app", .create_only = true, .check = {K::kIdentifier, 1, 64}},
          {.key = "MARIADB_USER", .label = "User name", .type = "text", .required = true,
           .default_value = "app", .create_only = true, .check = {K::kIdentifier, 1, 80}},
          password("MARIADB_PASSWORD", "User password", true, {}, 12),
          password("MARIADB_ROOT_PASSWORD", "Root password", true, {}, 12),
      },
      .tcp_ports = {3306},
      .image = "mariadb:{VERSION}",
      .env = {{"MARIADB_DATABASE", "{MARIADB_DATABASE}"}, {"MARIADB_USER", "{MARIADB_USER}"}},
  });

  // The root user is created only when /data/db is empty, so changing the name later would have no
  // effect on an existing database; that is why it is create_only. The version is locked after
  // creation because MongoDB data files are tied to the release series that wrote them.
  t.push_back({
      .key = "mongodb", .name = "MongoDB", .category = "Databases",
      .tagline = "Document database with a root user.",
      .detail = "Port 27017 · data in the project volume",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/data/db",
      .fields = {
          {.key = "VERSION", .label = "MongoDB version", .type = "version",
           .options = {{"8.0.4", "8.0"}, {"7.0.16", "7.0"}},
           .required = true, .default_value = "8.0.4", .locked_after_create = true},
          {.key = "MONGO_INITDB_ROOT_USERNAME", .label = "Root user name", .type = "text",
           .required = true, .default_value = "root", .create_only = true,
           .check = {K::kIdentifier, 1, 64}},
          password("MONGO_INITDB_ROOT_PASSWORD", "Root password", true, {}, 12),
      },
      .tcp_ports = {27017},
      .image = "mongo:{VERSION}",
      .env = {{"MONGO_INITDB_ROOT_USERNAME", "{MONGO_INITDB_ROOT_USERNAME}"}},
  });

  // Two ports with different roles: 3210 is the http_port behind {publicUrl}, while 3211 is a
  // plain TCP entry. CONVEX_SITE_ORIGIN therefore spells out {publicHost}:3211, and that number
  // must change together with tcp_ports. The secret's check uses 64 as both minimum and maximum,
  // so exactly 64 characters are accepted, which is what 32 random bytes give when written in
  // hexadecimal.
  t.push_back({
      .key = "convex", .name = "Convex", .category = "Databases",
      .tagline = "Self-hosted Convex backend: reactive database and functions.",
      .detail = "API on port 3210 · HTTP actions on port 3211",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/convex/data",
      .fields = {
          {.key = "INSTANCE_NAME", .label = "Instance name", .type = "text", .required = true,
           .default_value = "convex-self-hosted", .create_only = true,
           .check = {K::kSlug, 1, 64}},
          {.key = "INSTANCE_SECRET", .label = "Instance secret", .type = "password",
           .required = true, .help = "64 hexadecimal characters, e.g. from `openssl rand -hex 32`.",
           .secret = true, .check = {K::kLength, 64, 64}},
      },
      .tcp_ports = {3211},
      .http_port = 3210,
      .image = "ghcr.io/get-convex/convex-backend:latest",
      .env = {{"INSTANCE_NAME", "{INSTANCE_NAME}"}, {"CONVEX_CLOUD_ORIGIN", "{publicUrl}"},
              {"CONVEX_SITE_ORIGIN", "http://{publicHost}:3211"}, {"DISABLE_BEACON", "true"}},
  });

  // The DISTRO values are complete image references, so the template is nothing but the
  // placeholder and the default yields debian:12.8. Switching the distribution would put a home
  // folder from one system under another, hence the lock. In the command, sleep runs in the
  // background and the shell sits in wait, because a shell runs a trap only after a foreground
  // command ends: a plain sleep 3600 could delay the exit by up to an hour, whereas wait returns
  // as soon as the signal arrives.
  t.push_back({
      .key = "vps", .name = "Linux machine", .category = "Machines",
      .tagline = "A long-running Linux container to use from the terminal.",
      .detail = "Home folder kept in the project volume",
      .cpu_limit = 1, .mem_limit_mb = 1024, .volume_path = "/root",
      .fields = {
          {.key = "DISTRO", .label = "Distribution", .type = "select",
           .options = {{"debian:12.8", "Debian 12"}, {"ubuntu:24.04", "Ubuntu 24.04 LTS"},
                       {"ubuntu:22.04", "Ubuntu 22.04 LTS"}, {"alpine:3.21", "Alpine 3.21"},
                       {"fedora:41", "Fedora 41"}},
           .required = true, .default_value = "debian:12.8", .locked_after_create = true},
          {.key = "TZ", .label = "Time zone", .type = "text", .default_value = "UTC",
           .advanced = true, .check = {K::kTimezone, 1, 64}},
      },
      .image = "{DISTRO}",
      .env = {{"TZ", "{TZ}"}},
      // A shell as process 1 that ends on SIGTERM, so a stop does not wait out the
      // grace period (a plain `sleep` as process 1 ignores the signal).
      .command = {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 3600 & wait $!; done"},
  });

  // Image and port both come from the user. HTTP_PORT is optional and has no default, so code that
  // follows http_port_field must cope with an empty value, which the help text describes as an
  // image without a web page. The placeholders in the input boxes are hints and not defaults: an
  // untouched IMAGE stays empty and fails as a required field.
  t.push_back({
      .key = "custom", .name = "Custom image", .category = "Advanced",
      .tagline = "Run any public container image.",
      .detail = "You choose the image and its HTTP port",
      .cpu_limit = 1, .mem_limit_mb = 512, .volume_path = "/data",
      .fields = {
          {.key = "IMAGE", .label = "Image", .type = "text", .placeholder = "nginx:1.27-alpine",
           .required = true, .help = "A public image with its tag.",
           .check = {K::kImage, 1, 255}},
          {.key = "HTTP_PORT", .label = "HTTP port inside the container", .type = "number",
           .placeholder = "8080", .help = "Leave empty when the image serves no web page.",
           .check = {K::kInteger, 1, 65535}},
      },
      .http_port_field = "HTTP_PORT",
      .image = "{IMAGE}",
  });

  return t;
}

}  // namespace

// Returns the shared table by reference, so callers must not modify it and need not copy it. The
// order is that of build_table().
const std::vector<Preset>& presets() {
  // A static local is initialised on the first call, and C++ makes other threads wait until that
  // is done, so no lock is needed. The vector is const and never grows afterwards, which keeps
  // pointers to its elements valid until the program shuts down.
  static const std::vector<Preset> table = build_table();
  return table;
}

// Finds a preset by exact, case-sensitive key, so "Redis" does not match "redis". An unknown or
// empty key gives nullptr, which callers must test for. The pointer refers to the shared table, so
// the caller must not delete it.
const Preset* get_preset(std::string_view key) {
  // The loop variable has to stay a reference: with a copy, &p would point to a local that is gone
  // once the function returns. A linear scan is enough for a table of this size.
  for (const auto& p : presets())
    if (p.key == key) return &p;
  return nullptr;
}

}  // namespace cv::agent
