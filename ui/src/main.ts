import { mount } from "svelte";
import App from "./App.svelte";
import "./frame/base.css";

mount(App, { target: document.getElementById("app")! });
