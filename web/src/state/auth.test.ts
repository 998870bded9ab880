import { describe, expect, it } from "vitest";
import type { AuthUser } from "../bridge";
import { authReducer, FORCED_SIGN_OUT_NOTICE, initialAuth, type AuthAction, type AuthState } from "./auth";

const ada: AuthUser = { userId: -5, email: "ada@example.com", name: "Ada", avatar: "", isNew: false };
const run = (...actions: AuthAction[]): AuthState => actions.reduce(authReducer, initialAuth);

describe("sign-in", () => {
  it("takes the user from the answer or from the event, whichever comes", () => {
    expect(
      run({ type: "loginStarted" }, { type: "loginAnswered", result: { success: true, user: ada, error: null } }),
    ).toMatchObject({
      user: ada,
      signingIn: false,
      error: null,
    });
    expect(run({ type: "loginSucceededEvent", user: ada }).user).toEqual(ada);
  });

  it.each<[string, AuthAction, string]>([
    [
      "answer",
      { type: "loginAnswered", result: { success: false, user: null, error: "Login already in progress" } },
      "Sign-in failed: Login already in progress",
    ],
    [
      "event",
      { type: "loginErrorEvent", message: "OAuth callback port 2890 is already in use" },
      "Sign-in failed: OAuth callback port 2890 is already in use",
    ],
    [
      "command",
      { type: "loginFailed", error: "not available yet: auth_google_login" },
      "Sign-in failed: not available yet: auth_google_login",
    ],
  ])("shows a failure reported by the %s", (_, action, text) => {
    expect(run({ type: "loginStarted" }, action)).toMatchObject({ user: null, error: text });
  });
});

describe("sign-out", () => {
  it("a forced sign-out tells the user why; a sign-in clears the notice", () => {
    const out = run(
      { type: "userLoaded", user: ada },
      { type: "logoutStarted", forced: true },
      { type: "logoutDone", forced: true },
    );
    expect(out).toMatchObject({ user: null, signingOut: false, notice: FORCED_SIGN_OUT_NOTICE });
    expect(authReducer(out, { type: "loginSucceededEvent", user: ada }).notice).toBeNull();
  });

  it("a failed sign-out keeps the user and says why", () => {
    const s = run(
      { type: "userLoaded", user: ada },
      { type: "logoutStarted", forced: false },
      { type: "logoutFailed", error: "disk full" },
    );
    expect(s).toMatchObject({ user: ada, signingOut: false, error: "Sign-out failed: disk full" });
  });
});
