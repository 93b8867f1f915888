import * as k from "korvane";

console.log("Hello from Korvane");
