// Lets Node import client modules the way the page does: by extensionless paths ("./dom")
// and by served paths ("/app/dom").
import { register } from "node:module";

register("./resolve-hook.js", import.meta.url);
