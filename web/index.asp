<% Response.Write "hello " & Server.HTMLEncode("<b>") %>
