import { fileURLToPath, pathToFileURL } from "node:url";
import path from "node:path";

const webRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");

export async function resolve(specifier, context, next) {
  if (specifier.startsWith("/app/") && !path.extname(specifier)) {
    return next(pathToFileURL(path.join(webRoot, specifier) + ".js").href, context);
  }
  try {
    return await next(specifier, context);
  } catch (error) {
    const relative = specifier.startsWith("./") || specifier.startsWith("../");
    if (error.code === "ERR_MODULE_NOT_FOUND" && relative && !path.extname(specifier)) {
      return next(specifier + ".js", context);
    }
    throw error;
  }
}
